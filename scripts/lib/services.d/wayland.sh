# Starts the headless Wayland desktop of wayland-stack.sh for the portal screen-source tests
# and exports VELMORA_WAYLAND_STACK_DIR. Sourced by start_services under `set -euo pipefail`;
# nothing here may fail the run: when the stack cannot start, it says so and those tests
# start their own or skip with the reason. Nothing Wayland is exported into the session, so
# every other test keeps its X11 view.

_velmora_start_wayland() {
    local script dir
    script="$(dirname "${BASH_SOURCE[0]}")/../wayland-stack.sh"
    # Its own directory outside the services one: the compositor may run as another user
    # and must reach it.
    dir=$(mktemp -d /tmp/velmora-wayland.XXXXXX)
    # Where the machine has no GPU render node the stack casts through the test back end
    # of the plain build.
    local backend
    backend="$(dirname "${BASH_SOURCE[0]}")/../../../build/test/tests/integration/capture/velmora_test_screencast_backend"
    if VELMORA_TEST_SCREENCAST_BACKEND=$backend "$script" start "$dir" \
        >"$VELMORA_SERVICES_DIR/wayland.log" 2>&1; then
        export VELMORA_WAYLAND_STACK_DIR=$dir
        echo "services: headless Wayland desktop in $dir"
    else
        echo "services: warning: the headless Wayland desktop did not start; portal tests will skip" >&2
        tail -n 30 "$VELMORA_SERVICES_DIR/wayland.log" >&2 || true
        rm -rf "$dir"
    fi
    return 0
}

stop_wayland_stack() {
    [ -n "${VELMORA_WAYLAND_STACK_DIR:-}" ] || return 0
    "$(dirname "${BASH_SOURCE[0]}")/../wayland-stack.sh" stop "$VELMORA_WAYLAND_STACK_DIR" >/dev/null 2>&1 || true
    rm -rf "$VELMORA_WAYLAND_STACK_DIR"
    unset VELMORA_WAYLAND_STACK_DIR
}

_velmora_start_wayland || true

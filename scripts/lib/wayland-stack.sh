#!/usr/bin/env bash
# A headless Wayland desktop for the screen-capture tests, in a private runtime directory:
# a session bus, sway on the headless back end with one output (HEADLESS-1) of a known size,
# PipeWire with WirePlumber, and xdg-desktop-portal with the wlroots back end. The portal's
# output chooser is a script that answers without a dialog: it picks HEADLESS-1, or declines
# while the file "$dir/refuse" exists. Every call of it is appended to "$dir/chooser.log".
#
#   wayland-stack.sh start DIR [WIDTHxHEIGHT]   starts everything, writes DIR/env
#   wayland-stack.sh stop DIR                   ends what start launched
#
# DIR/env holds VELMORA_WAYLAND_* assignments (runtime dir, display, bus address) for the
# tests; nothing is exported into the caller's session, so X11 tests keep their X11 view.
set -euo pipefail

_stack_wait() {  # _stack_wait <seconds> <command...>
    local limit=$(($1 * 10))
    shift
    for _ in $(seq 1 "$limit"); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.1
    done
    return 1
}

_stack_launch() {  # _stack_launch <name> <command...>: background, pid in DIR/NAME.pid
    local name=$1
    shift
    "$@" >"$dir/$name.log" 2>&1 &
    echo $! >"$dir/$name.pid"
}

_stack_has_bus_name() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}

_stack_sway_socket() {
    local socket
    for socket in "$dir"/sway-runtime/sway-ipc.*.sock; do
        [ -S "$socket" ] && echo "$socket" && return 0
    done
    return 1
}

_stack_fail() {
    echo "wayland-stack: $1" >&2
    local log
    for log in "$dir"/*.log; do
        [ -e "$log" ] || continue
        echo "--- $(basename "$log")" >&2
        tail -n 20 "$log" >&2
    done
    stack_stop
    exit 1
}

stack_start() {
    local size=${1:-1920x1080}
    local tool
    for tool in sway swaymsg pipewire wireplumber dbus-daemon \
        /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-desktop-portal-wlr; do
        command -v "$tool" >/dev/null 2>&1 || {
            echo "wayland-stack: $tool is not installed" >&2
            exit 1
        }
    done
    mkdir -p "$dir/runtime" "$dir/config/xdg-desktop-portal-wlr" "$dir/home"
    chmod 700 "$dir/runtime"
    # The compositor may run as another user (below): it needs to pass through to its own
    # runtime directory and to read the pictures the tests show.
    chmod 711 "$dir"
    export XDG_RUNTIME_DIR="$dir/runtime" XDG_CONFIG_HOME="$dir/config" HOME="$dir/home"
    export XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland
    unset DISPLAY WAYLAND_DISPLAY PULSE_SERVER

    local bus="unix:path=$dir/runtime/bus"
    dbus-daemon --session --address="$bus" --nofork --nopidfile >"$dir/dbus.log" 2>&1 &
    echo $! >"$dir/dbus.pid"
    export DBUS_SESSION_BUS_ADDRESS=$bus
    _stack_wait 10 dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
        org.freedesktop.DBus.GetId || _stack_fail "the session bus did not start"

    cat >"$dir/sway.conf" <<EOF
output HEADLESS-1 mode $size position 0 0 bg #000000 solid_color
default_border none
focus_follows_mouse no
EOF
    # sway refuses to run as root: there it runs as nobody, in a runtime directory of its
    # own, and the clients find it by the socket's full path.
    local swayRuntime="$dir/sway-runtime" asUser=()
    mkdir -p "$swayRuntime"
    chmod 700 "$swayRuntime"
    if [ "$(id -u)" -eq 0 ]; then
        chown nobody "$swayRuntime" "$dir/home"
        asUser=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
    fi
    XDG_RUNTIME_DIR=$swayRuntime WLR_BACKENDS=headless WLR_HEADLESS_OUTPUTS=1 \
        WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
        _stack_launch sway "${asUser[@]}" sway -c "$dir/sway.conf"
    _stack_wait 20 test -S "$swayRuntime/wayland-1" || _stack_fail "sway did not start"
    export WAYLAND_DISPLAY=$swayRuntime/wayland-1
    _stack_wait 10 _stack_sway_socket || _stack_fail "sway has no IPC socket"
    export SWAYSOCK
    SWAYSOCK=$(_stack_sway_socket)
    _stack_wait 10 swaymsg -t get_outputs || _stack_fail "sway does not answer on its socket"

    _stack_launch pipewire pipewire
    _stack_wait 10 test -S "$dir/runtime/pipewire-0" || _stack_fail "PipeWire did not start"
    _stack_launch wireplumber wireplumber
    if command -v pipewire-pulse >/dev/null 2>&1; then
        _stack_launch pipewire-pulse pipewire-pulse
    fi

    cat >"$dir/chooser.sh" <<EOF
#!/bin/sh
echo "\$(date +%s.%N)" >>"$dir/chooser.log"
[ -e "$dir/refuse" ] && exit 0
echo HEADLESS-1
EOF
    chmod +x "$dir/chooser.sh"
    : >"$dir/chooser.log"
    # xdg-desktop-portal-wlr 0.7 starts a cast only with DMA-BUF buffers, which a compositor
    # without a GPU render node (the pixman renderer) cannot offer. There the test back end
    # ($VELMORA_TEST_SCREENCAST_BACKEND, built with the tests) serves the ScreenCast portal in
    # its place: it reads the output through screencopy in shared memory and follows the
    # same chooser rule.
    local screencast=wlr
    if ! ls /dev/dri/renderD* >/dev/null 2>&1; then
        if [ -x "${VELMORA_TEST_SCREENCAST_BACKEND:-}" ]; then
            screencast=test
        else
            screencast=none
            echo "wayland-stack: warning: no GPU render node; xdg-desktop-portal-wlr cannot cast here" >&2
        fi
    fi
    if [ "$screencast" = test ]; then
        mkdir -p "$dir/portals"
        cat >"$dir/portals/velmora-test.portal" <<EOF
[portal]
DBusName=org.freedesktop.impl.portal.desktop.velmoratest
Interfaces=org.freedesktop.impl.portal.ScreenCast;
UseIn=sway
EOF
        export XDG_DESKTOP_PORTAL_DIR="$dir/portals"
        _stack_launch screencast-backend "$VELMORA_TEST_SCREENCAST_BACKEND" "$dir" HEADLESS-1
        _stack_wait 10 _stack_has_bus_name org.freedesktop.impl.portal.desktop.velmoratest ||
            _stack_fail "the test ScreenCast back end did not start"
    else
        cat >"$dir/config/xdg-desktop-portal-wlr/config" <<EOF
[screencast]
chooser_type=simple
chooser_cmd=$dir/chooser.sh
EOF
        _stack_launch portal-wlr /usr/libexec/xdg-desktop-portal-wlr -l INFO \
            -c "$dir/config/xdg-desktop-portal-wlr/config"
        _stack_wait 10 _stack_has_bus_name org.freedesktop.impl.portal.desktop.wlr ||
            _stack_fail "xdg-desktop-portal-wlr did not start"
    fi
    _stack_launch portal /usr/libexec/xdg-desktop-portal
    _stack_wait 15 _stack_has_bus_name org.freedesktop.portal.Desktop ||
        _stack_fail "xdg-desktop-portal did not start"

    cat >"$dir/env" <<EOF
VELMORA_WAYLAND_RUNTIME_DIR=$dir/runtime
VELMORA_WAYLAND_DISPLAY=$WAYLAND_DISPLAY
VELMORA_WAYLAND_BUS=$bus
VELMORA_WAYLAND_SWAYSOCK=$SWAYSOCK
VELMORA_WAYLAND_OUTPUT=HEADLESS-1
VELMORA_WAYLAND_STACK_DIR=$dir
VELMORA_WAYLAND_SCREENCAST=$screencast
EOF
    echo "wayland-stack: sway ($size), PipeWire and the portal in $dir"
}

stack_stop() {
    local pidfile pid
    for name in portal portal-wlr screencast-backend pipewire-pulse wireplumber pipewire sway dbus; do
        pidfile="$dir/$name.pid"
        [ -e "$pidfile" ] || continue
        pid=$(cat "$pidfile")
        kill "$pid" 2>/dev/null || true
    done
    sleep 0.3
    for name in portal portal-wlr screencast-backend pipewire-pulse wireplumber pipewire sway dbus; do
        pidfile="$dir/$name.pid"
        [ -e "$pidfile" ] || continue
        pid=$(cat "$pidfile")
        kill -9 "$pid" 2>/dev/null || true
        rm -f "$pidfile"
    done
    # Services the bus started on demand (the permission store) end with the bus.
    rm -f "$dir/env"
}

command=${1:-}
dir=${2:-}
[ -n "$dir" ] || {
    echo "usage: $0 start|stop DIR [WIDTHxHEIGHT]" >&2
    exit 2
}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
case $command in
start) stack_start "${3:-}" ;;
stop) stack_stop ;;
*)
    echo "usage: $0 start|stop DIR [WIDTHxHEIGHT]" >&2
    exit 2
    ;;
esac

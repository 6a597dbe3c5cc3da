# Starts and stops the services the tests need: a system D-Bus, Xvfb and a PulseAudio
# server with a 48 kHz null sink. Sourced by scripts/test; every start records what it
# launched in $VELMORA_SERVICES_DIR so stop_services ends exactly those processes.
# Nothing here touches the machine's real network interfaces.

VELMORA_SERVICES_DIR=${VELMORA_SERVICES_DIR:-$(mktemp -d /tmp/velmora-services.XXXXXX)}
export VELMORA_SERVICES_DIR

_velmora_wait_for() {  # _velmora_wait_for <seconds> <command...>
    local limit=$(( $1 * 10 )); shift
    for _ in $(seq 1 "$limit"); do
        if "$@" >/dev/null 2>&1; then return 0; fi
        sleep 0.1
    done
    return 1
}

start_dbus() {
    if [ -S /run/dbus/system_bus_socket ] && dbus-send --system --print-reply \
        --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId >/dev/null 2>&1; then
        echo "services: using the running system bus"
        return 0
    fi
    mkdir -p /run/dbus
    rm -f /run/dbus/system_bus_socket /run/dbus/pid
    dbus-uuidgen --ensure
    dbus-daemon --system --fork --print-pid >"$VELMORA_SERVICES_DIR/dbus.pid"
    _velmora_wait_for 10 test -S /run/dbus/system_bus_socket || {
        echo "services: the system bus did not start" >&2; return 1; }
    echo "services: system bus started"
}

start_xvfb() {
    local n
    for n in $(seq 90 130); do
        [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break
    done
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp -noreset +extension RANDR >"$VELMORA_SERVICES_DIR/xvfb.log" 2>&1 &
    echo $! >"$VELMORA_SERVICES_DIR/xvfb.pid"
    export DISPLAY=":$n"
    _velmora_wait_for 15 xdpyinfo -display "$DISPLAY" || {
        echo "services: Xvfb did not start on $DISPLAY" >&2; cat "$VELMORA_SERVICES_DIR/xvfb.log" >&2; return 1; }
    echo "services: Xvfb on $DISPLAY"
}

start_pulseaudio() {
    export XDG_RUNTIME_DIR="$VELMORA_SERVICES_DIR/runtime"
    mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
    export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
    HOME="$VELMORA_SERVICES_DIR" pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit \
        -n --use-pid-file=no \
        --load="module-native-protocol-unix" \
        --load="module-null-sink sink_name=velmora_null rate=48000 channels=2" \
        --load="module-always-sink" \
        >"$VELMORA_SERVICES_DIR/pulse.log" 2>&1 &
    echo $! >"$VELMORA_SERVICES_DIR/pulse.pid"
    _velmora_wait_for 15 pactl info || {
        echo "services: PulseAudio did not start" >&2; cat "$VELMORA_SERVICES_DIR/pulse.log" >&2; return 1; }
    pactl set-default-sink velmora_null >/dev/null 2>&1 || true
    echo "services: PulseAudio at $PULSE_SERVER"
}

start_services() {
    start_dbus
    start_xvfb
    start_pulseaudio
    local extra
    for extra in "$(dirname "${BASH_SOURCE[0]}")"/services.d/*.sh; do
        [ -e "$extra" ] || continue
        # shellcheck disable=SC1090
        . "$extra"
    done
}

stop_services() {
    local pidfile pid
    if declare -F stop_wayland_stack >/dev/null; then stop_wayland_stack; fi
    for pidfile in "$VELMORA_SERVICES_DIR"/*.pid; do
        [ -e "$pidfile" ] || continue
        pid=$(cat "$pidfile" 2>/dev/null)
        [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    done
    sleep 0.3
    for pidfile in "$VELMORA_SERVICES_DIR"/*.pid; do
        [ -e "$pidfile" ] || continue
        pid=$(cat "$pidfile" 2>/dev/null)
        [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
        rm -f "$pidfile"
    done
    rm -rf "$VELMORA_SERVICES_DIR"
}

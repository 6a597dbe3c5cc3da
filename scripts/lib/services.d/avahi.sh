# Starts an mDNS daemon for the discovery tests, on loopback only: allow-interfaces=lo keeps
# every announcement off the machine's real interfaces. Sourced by start_services under
# `set -euo pipefail`; nothing here may fail the run: when the daemon cannot start, it says so
# and the discovery tests skip with that reason.

. "$(dirname "${BASH_SOURCE[0]}")/../avahi-loopback.sh"

_velmora_avahi_ready() {
    dbus-send --system --print-reply --dest=org.freedesktop.Avahi / \
        org.freedesktop.Avahi.Server.GetState >/dev/null 2>&1
}

_velmora_start_avahi() {
    if ! command -v avahi-daemon >/dev/null 2>&1; then
        echo "services: warning: avahi-daemon is not installed; discovery tests will skip" >&2
        return 0
    fi
    if ! [ -S /run/dbus/system_bus_socket ]; then
        echo "services: warning: no system bus; avahi not started, discovery tests will skip" >&2
        return 0
    fi
    if ! [ -e /usr/share/dbus-1/system.d/avahi-dbus.conf ] && ! [ -e /etc/dbus-1/system.d/avahi-dbus.conf ]; then
        echo "services: warning: the bus has no avahi policy; discovery tests will skip" >&2
        return 0
    fi
    if _velmora_avahi_ready; then
        echo "services: using the running avahi daemon"
        return 0
    fi
    local conf="$VELMORA_SERVICES_DIR/avahi-daemon.conf"
    velmora_avahi_loopback_conf velmora-test >"$conf"
    # Loopback normally lacks the multicast flag; mDNS sockets need it to join the group there.
    ip link set lo multicast on 2>/dev/null || true
    mkdir -p /run/avahi-daemon
    rm -f /run/avahi-daemon/pid
    avahi-daemon --no-chroot --no-drop-root --no-rlimits -f "$conf" \
        >"$VELMORA_SERVICES_DIR/avahi.log" 2>&1 &
    echo $! >"$VELMORA_SERVICES_DIR/avahi.pid"
    if _velmora_wait_for 15 _velmora_avahi_ready; then
        echo "services: avahi-daemon on lo"
    else
        echo "services: warning: avahi-daemon did not start; discovery tests will skip" >&2
        cat "$VELMORA_SERVICES_DIR/avahi.log" >&2 2>/dev/null || true
    fi
    return 0
}

_velmora_start_avahi || true

#!/usr/bin/env bash
# Usage: advertiser_restart_test.sh VELMORA_STUDENT
# Runs the student with mDNS advertising against a private avahi-daemon (loopback only, inside
# fresh network and mount namespaces, so nothing reaches the machine's real interfaces, bus or
# daemon), restarts the daemon and expects the service to be published again.
set -euo pipefail

skip() {
    echo "SKIP: $*"
    exit 77
}

if [ "${1:-}" != --inside ]; then
    [ "$(id -u)" = 0 ] || skip "needs root for network namespaces"
    for tool in unshare avahi-daemon avahi-browse dbus-daemon ip; do
        command -v "$tool" >/dev/null || skip "$tool is not installed"
    done
    unshare -m -n true 2>/dev/null || skip "cannot create namespaces here"
    exec unshare -m -n bash "$0" --inside "$1"
fi

student=$2
. "$(dirname "$0")/../../../scripts/lib/avahi-loopback.sh"
# A private /run: the bus socket and avahi's pid file and socket have fixed paths there.
mount -t tmpfs tmpfs /run
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

ip link set lo up
ip link set lo multicast on
mkdir -p /run/dbus /run/avahi-daemon
dbus-daemon --system --fork --print-pid >"$work/dbus.pid"
pids+=("$(cat "$work/dbus.pid")")

velmora_avahi_loopback_conf velmora-restart >"$work/avahi.conf"

daemon_pid=
start_daemon() {
    rm -f /run/avahi-daemon/pid
    avahi-daemon --no-chroot --no-drop-root --no-rlimits -f "$work/avahi.conf" \
        >>"$work/avahi.log" 2>&1 &
    daemon_pid=$!
    pids+=("$daemon_pid")
}

# Waits up to 20 s for the student's service to be (or, with "gone", no longer be) browsable.
wait_for_service() {
    local want=$1
    for _ in $(seq 40); do
        if timeout 2 avahi-browse -tp _classroom-ctrl._tcp 2>/dev/null | grep -q ';restart-student;'; then
            [ "$want" = present ] && return 0
        else
            [ "$want" = gone ] && return 0
        fi
        sleep 0.5
    done
    echo "FAIL: service not $want"
    echo "--- avahi log"; cat "$work/avahi.log" || true
    echo "--- student diagnostic log"; cat "$work"/state/velmora/*.log 2>/dev/null || true
    exit 1
}

start_daemon
XDG_STATE_HOME="$work/state" XDG_CONFIG_HOME="$work/config" HOME="$work" \
    "$student" --port 0 --bind 127.0.0.1 --id restart-id --name restart-student \
    >/dev/null 2>&1 &
pids+=("$!")

wait_for_service present
echo "published"
kill "$daemon_pid"
wait "$daemon_pid" 2>/dev/null || true
wait_for_service gone
start_daemon
wait_for_service present
echo "published again after the daemon restarted"

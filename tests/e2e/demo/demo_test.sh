#!/usr/bin/env bash
# Runs scripts/demo on the built tree twice: on the X display of the test services (the
# console's window) and with no display at all (its own Xvfb, the console headless). Each time
# it waits until the four students are online and receiving the broadcast and the viewer has
# shown pictures of it, stops the demo (Ctrl+C, then SIGTERM) and checks that every process
# the demo started has ended.
set -euo pipefail
build=$1
root=$(cd "$(dirname "$0")/../../.." && pwd)

if ! [ -x "$build/src/app/velmora-teacher" ] || ! [ -x "$build/student/velmora-student" ]; then
    echo "SKIP: velmora-teacher or velmora-student is not built"; exit 77
fi
if ! dbus-send --system --print-reply --dest=org.freedesktop.Avahi / \
        org.freedesktop.Avahi.Server.GetState >/dev/null 2>&1 && [ "$(id -u)" != 0 ]; then
    echo "SKIP: no avahi-daemon, and not root to start one"; exit 77
fi
if ! command -v Xvfb >/dev/null; then echo "SKIP: Xvfb is not installed"; exit 77; fi

work=$(mktemp -d /tmp/velmora-demo-test.XXXXXX)
demo=
cleanup() {
    # Only what this test started: the demo, then whatever it recorded.
    if [ -n "$demo" ] && kill -0 "$demo" 2>/dev/null; then kill -KILL "$demo" 2>/dev/null || true; fi
    for pid in $(cat "$work"/*/pids 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
# The demo in a process group of its own that takes SIGINT like a terminal's Ctrl+C.
set -m

# "ONLINE STREAMING PRESENTED": students with an open connection, students that have decoded
# broadcast frames, pictures the viewer (student 1) has shown.
state() {
    python3 - "$1" <<'PY'
import json, sys
online = streaming = presented = 0
for i in range(1, 5):
    try:
        with open(f"{sys.argv[1]}/student-{i}.json") as f:
            status = json.load(f)
    except (OSError, ValueError):
        continue
    online += status["connections"]["open"] >= 1
    streaming += status["decode"]["framesDecoded"] > 0
    if i == 1:
        presented = status.get("view", {}).get("presented", 0)
print(online, streaming, presented)
PY
}

run_case() {  # run_case NAME SIGNAL [env arguments...]
    local name=$1 signal=$2; shift 2
    local dir=$work/$name
    mkdir -p "$dir"
    env "$@" VELMORA_DEMO_DIR="$dir" "$root/scripts/demo" --no-build --build-dir "$build" \
        >"$dir/demo.out" 2>&1 &
    demo=$!
    local online=0 streaming=0 presented=0
    for _ in $(seq 1 1800); do
        read -r online streaming presented <<<"$(state "$dir")"
        [ "$online" = 4 ] && [ "$streaming" = 4 ] && [ "$presented" -gt 0 ] && break
        kill -0 "$demo" 2>/dev/null || break
        sleep 0.1
    done
    echo "$name: $online students online, $streaming decoding, viewer showed $presented pictures"
    if ! [ "$online" = 4 ] || ! [ "$streaming" = 4 ] || ! [ "$presented" -gt 0 ]; then
        echo "FAIL: $name: the classroom did not come up"
        cat "$dir/demo.out" "$dir/console.log"
        return 1
    fi
    # The demo says so itself, too.
    for _ in $(seq 1 100); do grep -q "demo: ready" "$dir/demo.out" && break; sleep 0.1; done
    grep -q "demo: ready" "$dir/demo.out" || { echo "FAIL: $name: no ready line"; cat "$dir/demo.out"; return 1; }

    kill "-$signal" "$demo"
    local code=0
    for _ in $(seq 1 600); do kill -0 "$demo" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$demo" 2>/dev/null; then echo "FAIL: $name: the demo did not end after SIG$signal"; return 1; fi
    wait "$demo" || code=$?
    demo=
    [ "$code" = 0 ] || { echo "FAIL: $name: the demo ended with $code"; cat "$dir/demo.out"; return 1; }
    local pid left=0
    for pid in $(cat "$dir/pids"); do
        if kill -0 "$pid" 2>/dev/null; then echo "FAIL: $name: process $pid is still running"; left=1; fi
    done
    # Nothing else that ran in the demo's folder either (students, console, daemons); the
    # folder goes in through the environment, so the scan does not find itself.
    local stray
    stray=$(DEMO_DIR="$dir/" python3 -c '
import os
for pid in filter(str.isdigit, os.listdir("/proc")):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            line = f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        continue
    if os.environ["DEMO_DIR"] in line:
        print(pid, line)
')
    if [ -n "$stray" ]; then echo "FAIL: $name: still running: $stray"; left=1; fi
    [ "$left" = 0 ] || return 1
    grep -q "demo: everything stopped" "$dir/demo.out" || { echo "FAIL: $name: no stop line"; return 1; }
    echo "$name: stopped cleanly by SIG$signal"
}

if [ -n "${DISPLAY:-}" ]; then
    run_case window INT
else
    echo "window case skipped: no DISPLAY"
fi
run_case headless TERM -u DISPLAY -u WAYLAND_DISPLAY

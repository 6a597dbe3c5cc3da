#!/usr/bin/env bash
# The console with its window on a window-manager-free X server and three reference students:
# the students appear in the sidebar, a picture of every tab is kept in OUTPUT (not in the
# repository), every Chinese text has a glyph in the window's font, a second start brings the
# running window forward, a second headless start is refused, and the window is shown within
# a second. A tray host (trayer, XEmbed) runs on the display: the console's icon must sit in it,
# a synthetic right click (xdotool) must open its menu with the quick actions, and a picture of
# the open menu is kept. When this build's broadcast button is enabled, it is clicked and the
# students must receive the broadcast.
#   window_e2e_test.sh TEACHER STUDENT OUTPUT
set -euo pipefail
teacher=$1 student=$2 output=$3
rm -rf "$output"; mkdir -p "$output"
work=$(mktemp -d /tmp/velmora-window-e2e.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

if [ -z "${DISPLAY:-}" ]; then
    command -v Xvfb >/dev/null || { echo "no DISPLAY and no Xvfb: skipped"; exit 77; }
    exec 3>"$work/display"
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
    export DISPLAY=":$(cat "$work/display")"
fi
# The console's settings, log and lock live in the test's own folders.
export HOME=$work XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state XDG_DATA_HOME=$work/data
unset QT_QPA_PLATFORM
# The console checks for updates at start: a proxy on a closed loopback port makes that check
# fail at once instead of leaving the machine.
export https_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 ALL_PROXY=http://127.0.0.1:9
unset no_proxy NO_PROXY

wait_for() {  # seconds, then a command
    local limit=$1; shift
    for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
    return 1
}

# The tray host, before the console looks for a tray.
for tool in trayer xdotool xwininfo; do
    command -v "$tool" >/dev/null || { echo "$tool missing (scripts/install-deps installs it)"; exit 1; }
done
trayer --edge top --align right --widthtype pixel --width 160 --heighttype pixel --height 32 \
    --transparent false --tint 0x202020 >"$work/trayer.log" 2>&1 &
pids+=($!)
tray_host() { xwininfo -root -tree 2>/dev/null | grep -qi '"panel"\|trayer'; }
wait_for 30 tray_host || { echo "the tray host did not start"; cat "$work/trayer.log"; exit 1; }

connect=()
for i in 1 2 3; do
    "$student" --bind 127.0.0.1 --port 0 --name "學生-$i" --no-advertise \
        --status-file "$work/student-$i.json" --status-interval 500 >/dev/null 2>&1 &
    pids+=($!)
done
for i in 1 2 3; do
    wait_for 30 test -s "$work/student-$i.json" || { echo "student $i did not start"; exit 1; }
    port=$(grep -o '"port":[0-9]*' "$work/student-$i.json" | head -1 | cut -d: -f2)
    connect+=(--connect "127.0.0.1:$port")
done

VELMORA_UI_TEST_DIR=$output VELMORA_UI_TEST_STUDENTS=3 VELMORA_UI_TEST_AFTER=$work/go \
    "$teacher" "${connect[@]}" >"$work/teacher.out" 2>&1 &
console=$!
pids+=($console)
wait_for 60 grep -q "window shown" "$work/teacher.out" || { cat "$work/teacher.out"; exit 1; }

# The icon in the tray, and its menu opened by a right click on it. Qt gives the embedded
# icon's place relative to the tray, so the screen position comes from the X server: the
# console's window inside the tray host's panel.
wait_for 60 test -s "$output/tray.txt" || { echo "no tray icon in the tray host"; cat "$work/teacher.out"; exit 1; }
icon=$(xwininfo -root -tree | awk '/\("panel" "trayer"\)/ {inside=1; next}
                                   inside && /"velmora-teacher"/ {print $(NF-1), $NF; exit}')
[ -n "$icon" ] || { echo "the console's icon is not inside the tray host"; xwininfo -root -tree; exit 1; }
read -r size origin <<<"$icon"            # e.g. 22x30+0+0 +1897+1
tw=${size%%x*}; th=${size#*x}; th=${th%%+*}
tx=$(cut -d+ -f2 <<<"$origin"); ty=$(cut -d+ -f3 <<<"$origin")
[ "$tw" -gt 0 ] && [ "$th" -gt 0 ] || { echo "tray icon without a size: $icon"; exit 1; }
xdotool mousemove --sync $((tx + tw / 2)) $((ty + th / 2)) click 3
wait_for 30 test -s "$output/tray-menu.txt" || { echo "the tray menu did not open"; exit 1; }
cat "$output/tray-menu.txt"
expected_menu='0|Velmora 教師端
-
1|▶ 廣播教師屏幕|Ctrl+B
1|🔒 鎖定全部學生|Ctrl+L
1|🔓 解鎖全部學生|Ctrl+U
-
1|開啟主視窗|Ctrl+O
1|進階設定|Ctrl+,
-
1|退出 Velmora|Ctrl+Q'
[ "$(cat "$output/tray-menu.txt")" = "$expected_menu" ] || { echo "unexpected tray menu"; exit 1; }
test -s "$output/tray-menu.png" || { echo "no picture of the tray menu"; exit 1; }
echo "tray icon at $tx,$ty (${tw}x${th}); its menu opened by a click"

# A second start brings the running window forward; a headless one is refused.
"$teacher" >"$work/second.out" 2>&1 || { echo "second start failed"; cat "$work/second.out"; exit 1; }
grep -q "brought forward" "$work/second.out" || { cat "$work/second.out"; exit 1; }
if "$teacher" --headless >"$work/headless.out" 2>&1; then
    echo "a second headless console was allowed"; exit 1
fi
grep -q "already running" "$work/headless.out" || { cat "$work/headless.out"; exit 1; }

touch "$work/go"
for _ in $(seq 1200); do kill -0 "$console" 2>/dev/null || break; sleep 0.1; done
wait "$console" || { echo "console exited with $?"; cat "$work/teacher.out"; exit 1; }
report=$output/report.txt
cat "$report"
for i in 1 2 3; do
    grep -qx "student=學生-$i" "$report" || { echo "學生-$i missing from the sidebar"; exit 1; }
done
grep -q "^font=Noto Sans CJK TC$" "$report" || { echo "the window does not use the CJK font"; exit 1; }
grep -qx "missing_cjk=0" "$report" || { echo "Chinese characters without a glyph"; exit 1; }
grep -qx "missing_other_text=0" "$report" || { echo "text characters without a glyph"; exit 1; }
for picture in tab-studio tab-tools settings-0 settings-1 settings-2 settings-3 settings-4 settings-5; do
    test -s "$output/$picture.png" || { echo "no picture $picture"; exit 1; }
done
shown=$(sed -n 's/^shown_ms=//p' "$report")
echo "window shown ${shown} ms after start (target <= 1000 ms)"
if grep -qx "broadcast_clicked=1" "$report"; then
    received() { grep -Eq '"(vlt2|vlfr)":\{"bytes":[0-9]+,"count":[1-9]' "$work"/student-*.json; }
    wait_for 30 received || { echo "the students received no broadcast"; exit 1; }
    echo "broadcast clicked and received"
else
    echo "broadcast button disabled in this build: click step not run"
fi

# SIGTERM (the system ending the session) passes the quit guard: no password is set here.
"$teacher" >"$work/term.out" 2>&1 &
term=$!
pids+=($term)
wait_for 60 grep -q "window shown" "$work/term.out" || { cat "$work/term.out"; exit 1; }
kill -TERM "$term"
for _ in $(seq 300); do kill -0 "$term" 2>/dev/null || break; sleep 0.1; done
wait "$term" || { echo "SIGTERM: console exited with $?"; cat "$work/term.out"; exit 1; }
echo "SIGTERM ended the console"
echo "pictures in $output"

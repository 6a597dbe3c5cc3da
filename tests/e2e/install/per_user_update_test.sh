#!/usr/bin/env bash
# Per-user install and in-place update, end to end:
#   1. scripts/release packs and signs release 1.0.0 and release 2.0.0 of the console;
#   2. scripts/install installs 1.0.0 into a temporary home (tree, launcher entry, link);
#   3. the installed console runs headless with --install-update and a classroom PIN against a
#      loopback release host that offers 2.0.0: it downloads, verifies, stages, quits, and the
#      restart script swaps the install folder and starts it again;
#   4. that next start is 2.0.0, finds itself current and still has the PIN (a student with
#      the PIN accepts its TLS-PSK connection), which stood in no process's command line;
#   5. scripts/install --uninstall removes it all.
# As root the console and the installer run in a private mount namespace in which every file
# system but the temporary home is read-only, so nothing can be written outside that home.
# Without root, files new since the start in the shared temporary folders are looked for.
#
#   per_user_update_test.sh SOURCE_DIR CONSOLE_1_0_0 CONSOLE_2_0_0 STUDENT
set -euo pipefail
src=$1 console1=$2 console2=$3 student=$4

for tool in openssl python3 tar gzip setsid strip; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-install-e2e.XXXXXX")
server_pid=""
cleanup() {
    local status=$?
    set +e
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null
        wait "$server_pid" 2>/dev/null
    fi
    # A console still running from the temporary home is this test's own.
    for pid in $(sed -n 's/^\([0-9]*\) .*/\1/p' "$work/home/launches.log" 2>/dev/null); do
        kill -TERM "$pid" 2>/dev/null
    done
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; for f in "$work"/*.log "$work"/home/*.log; do
    [ -f "$f" ] && { echo "--- $f"; tail -n 40 "$f"; }; done >&2; exit 1; }

# wait_for SECONDS COMMAND...: polls until the command succeeds.
wait_for() {
    local seconds=$1; shift
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.2
    done
}

# --- the two releases, signed with a throwaway key (the release host's files) ------------
openssl genpkey -algorithm ed25519 -out "$work/release.pem" 2>/dev/null
key_hex=$(openssl pkey -in "$work/release.pem" -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \n')
asset="Velmora-Teacher-linux-$(uname -m).tar.gz"
host="$work/host"
for release in 1.0.0 2.0.0; do
    binary=$console1
    [ "$release" = 2.0.0 ] && binary=$console2
    mkdir -p "$work/build-$release"
    # Without debug information the archives are small enough to pack and sign quickly.
    strip --strip-debug -o "$work/build-$release/velmora-teacher" "$binary" 2>/dev/null ||
        cp "$binary" "$work/build-$release/velmora-teacher"
    "$src/scripts/release" --no-build --key "$work/release.pem" --version "$release" \
        --build-dir "$work/build-$release" --out "$work/dist-$release" >"$work/release.log" 2>&1 ||
        fail "scripts/release $release"
done
mkdir -p "$host/api/releases" "$host/web/releases/download/v2.0.0"
cp "$work/dist-2.0.0/$asset" "$work/dist-2.0.0/$asset.sig" "$host/web/releases/download/v2.0.0/"

python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$host" >"$work/server.log" 2>&1 &
server_pid=$!
port_known() { grep -q 'port [0-9]' "$work/server.log"; }
wait_for 30 port_known || fail "the release host did not start"
port=$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$work/server.log" | head -n 1)
base="http://127.0.0.1:$port"
size=$(stat -c %s "$host/web/releases/download/v2.0.0/$asset")
cat >"$host/api/releases/latest" <<JSON
{"tag_name":"v2.0.0","html_url":"$base/web/releases/tag/v2.0.0",
 "assets":[{"name":"$asset","size":$size,
            "browser_download_url":"$base/web/releases/download/v2.0.0/$asset"}]}
JSON

# --- the user's side: everything below runs with the temporary home -----------------------
home="$work/home"
mkdir -p "$home"
cat >"$work/scenario.sh" <<'SCENARIO'
set -euo pipefail
. "$WORK/functions.sh"
work=$WORK
tree="$HOME/.local/share/velmora/Velmora-Teacher"
entry="$HOME/.local/share/applications/velmora-teacher.desktop"

# An archive that does not match its signature file is refused and installs nothing.
mkdir -p "$HOME/tampered"
cp "$WORK/dist-1.0.0/$ASSET" "$WORK/dist-1.0.0/$ASSET.sig" "$HOME/tampered/"
printf 'x' >>"$HOME/tampered/$ASSET"
if "$SRC/scripts/install" "$HOME/tampered/$ASSET" >"$HOME/tampered.log" 2>&1; then
    fail "a tampered archive was installed"
fi
[ ! -e "$tree" ] || fail "a tampered archive left an install behind"

"$SRC/scripts/install" "$WORK/dist-1.0.0/$ASSET" >"$HOME/install.log" 2>&1 || fail "scripts/install"
[ "$(cut -d' ' -f1,2 "$tree/.velmora-install")" = "velmora-teacher 1.0.0" ] || fail "1.0.0 not installed"
grep -qx "Exec=\"$tree/bin/velmora-teacher\"" "$entry" || fail "launcher entry Exec: $(grep ^Exec "$entry")"
grep -qx "Icon=$tree/share/icons/hicolor/scalable/apps/velmora-teacher.svg" "$entry" || fail "launcher icon"
[ -f "$tree/share/icons/hicolor/scalable/apps/velmora-teacher.svg" ] || fail "icon not installed"
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$entry" || fail "the installed launcher entry does not validate"
fi
[ "$(readlink "$HOME/.local/bin/velmora-teacher")" = "$tree/bin/velmora-teacher" ] || fail "no link"

# A student of the room, with its classroom PIN: a console without that PIN fails the TLS-PSK
# handshake. Both blank the PIN in their command lines at once.
pin="install-lab-$RANDOM$RANDOM"
student_status="$HOME/student.json"
"$STUDENT" --bind 127.0.0.1 --port 0 --name install-e2e --no-advertise --classroom-pin "$pin" \
    --status-file "$student_status" --status-interval 100 >"$HOME/student.log" 2>&1 &
student=$!
trap 'kill "$student" 2>/dev/null; wait "$student" 2>/dev/null' EXIT
student_number() {
    python3 -c 'import json, sys
s = json.load(open(sys.argv[1]))
for key in sys.argv[2:]: s = s[key]
print(s)' "$student_status" "$@" 2>/dev/null
}
student_listening() { [ "$(student_number port || echo 0)" -gt 0 ]; }
wait_for 60 student_listening || fail "the student did not start"
student_port=$(student_number port)
# The PIN in any process's command line (grep reads it from a pipe, not from its arguments).
pin_in_a_command_line() { grep -qsaF -f <(printf '%s\n' "$pin") /proc/[0-9]*/cmdline; }

# The installed 1.0.0, started like the launcher does, finds 2.0.0 and installs it.
"$HOME/.local/bin/velmora-teacher" --headless --install-update --classroom-pin "$pin" \
    --connect "127.0.0.1:$student_port" >"$HOME/console-1.log" 2>&1 &
first=$!
gone() { ! kill -0 "$first" 2>/dev/null; }
wait_for 180 gone || fail "the 1.0.0 console did not quit for the update"
wait "$first" || fail "the 1.0.0 console ended with status $?"
grep -q "更新已解壓就緒：" "$HOME/console-1.log" || fail "the update was not staged"
# Each connection of 1.0.0 that the student accepted, it logged; any further one is 2.0.0's.
ready_before=$(grep -c "學生上線: install-e2e" "$HOME/console-1.log" || true)

# The restart script swaps the folder and starts the console again, with its arguments; the
# PIN goes through a pipe on descriptor 3, and no command line shows it meanwhile.
second_started() {
    ! pin_in_a_command_line || fail "the PIN stands in a command line: $(grep -laF -f <(printf '%s\n' "$pin") /proc/[0-9]*/cmdline)"
    grep -q "^[0-9]* 2.0.0 --headless --install-update --connect 127.0.0.1:$student_port --classroom-pin-fd 3\$" "$HOME/launches.log"
}
wait_for 60 second_started || fail "2.0.0 was not started after the update"
# It still has the PIN: the student accepts its connection.
reconnected() {
    ! pin_in_a_command_line || fail "the PIN stands in a command line"
    [ "$(student_number connections ready)" -gt "$ready_before" ] &&
        [ "$(student_number connections open)" -ge 1 ]
}
wait_for 60 reconnected || fail "the 2.0.0 console did not connect with the PIN: $(cat "$student_status")"
[ "$(student_number connections handshakeFailures)" = 0 ] || fail "a TLS handshake failed"
[ "$(cut -d' ' -f1,2 "$tree/.velmora-install")" = "velmora-teacher 2.0.0" ] || fail "tree not swapped"
cmp -s "$tree/bin/velmora-teacher" "$WORK/build-2.0.0/velmora-teacher" ||
    fail "the installed program is not 2.0.0's"
second=$(sed -n 's/^\([0-9]*\) 2.0.0 .*/\1/p' "$HOME/launches.log" | head -n 1)
current() { grep -q '→ 已是最新' "$HOME/.local/state/velmora/Velmora-diag.log" 2>/dev/null; }
wait_for 120 current || fail "2.0.0 did not find itself current"
kill -TERM "$second"
second_gone() { ! kill -0 "$second" 2>/dev/null; }
wait_for 60 second_gone || fail "2.0.0 did not stop"
[ ! -e "$HOME/.local/share/velmora/StagedUpdate/Velmora-Teacher" ] || fail "staged copy left"
[ ! -e "$tree.velmora-new" ] && [ ! -e "$tree.velmora-old" ] || fail "swap leftovers"
no_scripts() { ! ls "$TMPDIR"/velmora_apply_* >/dev/null 2>&1; }
wait_for 30 no_scripts || fail "the restart script did not delete itself"

# Start at login as the console writes it for this install: removal switches it off.
units="$HOME/.config/systemd/user"
mkdir -p "$units/graphical-session.target.wants"
printf '[Service]\nExecStart="%s"\n' "$tree/bin/velmora-teacher" >"$units/velmora-teacher.service"
ln -s "$units/velmora-teacher.service" "$units/graphical-session.target.wants/velmora-teacher.service"

"$SRC/scripts/install" --uninstall --purge >"$HOME/uninstall.log" 2>&1 || fail "uninstall"
[ ! -e "$tree" ] && [ ! -e "$entry" ] && [ ! -L "$HOME/.local/bin/velmora-teacher" ] ||
    fail "uninstall left files behind"
[ ! -e "$units/velmora-teacher.service" ] &&
    [ ! -L "$units/graphical-session.target.wants/velmora-teacher.service" ] ||
    fail "uninstall left start at login behind"
[ ! -e "$HOME/.local/share/velmora" ] && [ ! -e "$HOME/.config/velmora" ] &&
    [ ! -e "$HOME/.local/state/velmora" ] || fail "--purge left settings or logs behind"
echo "scenario passed"
SCENARIO
{ declare -f fail wait_for; } >"$work/functions.sh"

export WORK="$work" SRC="$src" ASSET="$asset" CONSOLE2="$console2" STUDENT="$student"
export HOME="$home" TMPDIR="$home/tmp" VELMORA_TEST_LAUNCH_LOG="$home/launches.log"
export VELMORA_TEST_RELEASE_API="$base/api/" VELMORA_TEST_RELEASE_WEB="$base/web"
export VELMORA_TEST_RELEASE_KEY="$key_hex"
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_STATE_HOME XDG_CACHE_HOME VELMORA_LOGIN_START
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$TMPDIR"

if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null &&
    unshare -m --propagation private true 2>/dev/null; then
    # Read-only everywhere but the home; the release files stay readable.
    unshare -m --propagation private bash -c '
        mount --bind "$HOME" "$HOME"
        while read -r _ target _; do
            case "$target" in
                /proc | /proc/* | /sys | /sys/* | /dev | /dev/pts | "$HOME") continue ;;
            esac
            mount -o remount,bind,ro "$target" 2>/dev/null || true
        done </proc/self/mounts
        touch "$WORK/outside" 2>/dev/null && { echo "FAIL: the namespace is not read-only" >&2; exit 1; }
        exec bash "$WORK/scenario.sh"' || fail "scenario"
    echo "checked: nothing outside the home was writable"
else
    stamp="$work/stamp"
    touch "$stamp"
    bash "$work/scenario.sh" || fail "scenario"
    strays=$(find /tmp /var/tmp /dev/shm -maxdepth 2 -newer "$stamp" -name '*velmora*' \
        -not -path "$work*" 2>/dev/null || true)
    [ -z "$strays" ] || fail "written outside the home: $strays"
    echo "checked without a namespace: no velmora files in the shared temporary folders"
fi
echo "PASS"

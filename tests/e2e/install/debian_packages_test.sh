#!/usr/bin/env bash
# The Debian packages of a build: cpack makes velmora-teacher and velmora-student from the
# build's install rules, their Depends: come from dpkg-shlibdeps, lintian finds no errors, the
# launcher entry validates, and (as root) apt-get installs the console's package and removes
# it again.
#
#   debian_packages_test.sh BUILD_DIR
set -euo pipefail
build=$1

for tool in cpack dpkg-deb dpkg-shlibdeps lintian desktop-file-validate; do
    command -v "$tool" >/dev/null ||
        { echo "SKIP: $tool is not installed (scripts/install-deps installs it)"; exit 77; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$work/cpack.log" ] && tail -n 40 "$work/cpack.log" >&2; exit 1; }

cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
    fail "cpack"
teacher=$(ls "$work"/out/velmora-teacher_*.deb 2>/dev/null | head -n 1)
student=$(ls "$work"/out/velmora-student_*.deb 2>/dev/null | head -n 1)
[ -n "$teacher" ] && [ -n "$student" ] || fail "cpack made no velmora-teacher/velmora-student"

depends=$(dpkg-deb -f "$teacher" Depends)
echo "velmora-teacher Depends: $depends"
for needed in fonts-noto-cjk libc6 libqt6widgets6 libx264; do
    [[ $depends == *"$needed"* ]] || fail "velmora-teacher does not depend on $needed"
done
[[ $(dpkg-deb -f "$student" Depends) == *libc6* ]] || fail "velmora-student has no Depends"
dpkg-deb -c "$teacher" >"$work/contents"
for path in ./usr/bin/velmora-teacher ./usr/share/applications/velmora-teacher.desktop \
    ./usr/share/icons/hicolor/scalable/apps/velmora-teacher.svg \
    ./usr/share/doc/velmora-teacher/copyright; do
    grep -q " $path\$" "$work/contents" || fail "velmora-teacher lacks $path"
done
if grep -q velmora-student "$work/contents"; then fail "the console's package holds the student"; fi

dpkg-deb -x "$teacher" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/velmora-teacher.desktop" ||
    fail "launcher entry"

lintian --fail-on error "$teacher" "$student" \
    >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log" >&2; fail "lintian reports errors"; }
grep -c '^W:' "$work/lintian.log" | xargs echo "lintian warnings:"

if [ "$(id -u)" != 0 ]; then
    echo "SKIP (partly): installing the package needs root; packages built and checked"
    exit 0
fi
if dpkg-query -W -f='${Status}' velmora-teacher 2>/dev/null | grep -q 'install ok installed'; then
    echo "velmora-teacher is installed on this machine already: install and removal not tried"
    exit 0
fi
export DEBIAN_FRONTEND=noninteractive
apt=(apt-get -o DPkg::Lock::Timeout=300 -y -q)
"${apt[@]}" install --no-install-recommends "$teacher" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt-get install"; }
trap '"${apt[@]}" remove --purge velmora-teacher >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
/usr/bin/velmora-teacher --version | grep -q '^Velmora teacher console' || fail "installed program"
# The updater tells a packaged console by asking dpkg which package installed it.
[ "$(dpkg-query --search -- /usr/bin/velmora-teacher)" = "velmora-teacher: /usr/bin/velmora-teacher" ] ||
    fail "dpkg does not name velmora-teacher as the owner of /usr/bin/velmora-teacher"
"${apt[@]}" remove --purge velmora-teacher >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt-get remove"; }
[ ! -e /usr/bin/velmora-teacher ] && [ ! -e /usr/share/applications/velmora-teacher.desktop ] ||
    fail "removal left files behind"
echo "PASS: built, checked, installed and removed"

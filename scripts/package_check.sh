#!/usr/bin/env bash
# Builds the Debian package, installs it, packs and restores a file with the
# installed /usr/bin/vexlan, checks that man finds the page, and removes the
# package again. Needs root (dpkg -i), cmake, dpkg-dev, file, man-db.
#
#   scripts/package_check.sh [BUILD_DIR]      (default: build-package)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-package}

fail() { echo "package_check: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "must run as root (dpkg -i)"
if dpkg-query -W -f='${Status}' vexlan 2>/dev/null | grep -q "install ok installed"; then
    fail "a vexlan package is already installed; remove it first (dpkg -r vexlan)"
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVEXLAN_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
rm -f "$build"/vexlan_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/vexlan_*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in $build"
deb=${debs[0]}
echo "package: $deb"

info=$(dpkg-deb --field "$deb" Package Version Section Maintainer Depends)
echo "$info"
grep -qx "Package: vexlan" <<<"$info" || fail "wrong package name"
grep -q "^Version: $(sed -n 's/^project(vexlan VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")" <<<"$info" \
    || fail "version does not match project()"
grep -qx "Section: utils" <<<"$info" || fail "section is not utils"
grep -q "^Depends: .*libc6" <<<"$info" || fail "no dependency on libc6"
contents=$(dpkg-deb --contents "$deb")
for path in ./usr/bin/vexlan ./usr/share/man/man1/vexlan.1.gz; do
    grep -q " $path\$" <<<"$contents" || fail "$path missing from the package"
done

work=$(mktemp -d)
cleanup() {
    if dpkg-query -W -f='${Status}' vexlan 2>/dev/null | grep -q "installed"; then
        dpkg -r vexlan >/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

dpkg -i "$deb" >/dev/null
[ -x /usr/bin/vexlan ] || fail "/usr/bin/vexlan not installed"

# Pack a text of a few blocks through a pipe, then restore it.
cd "$work"
for i in $(seq 1 2000); do echo "line $i of a text that the installed program packs"; done > notes.txt
printf 'z\nnotes.txt\nnotes.vxp\n' | /usr/bin/vexlan > pack.out || fail "pack run exited $?"
tr -d '\r' < pack.out > pack.txt
grep -qx "Using normal method..." pack.txt || grep -qx "Using variation method..." pack.txt \
    || fail "the text was not coded: $(cat pack.txt)"
grep -Eq '^Taux : [0-9]+\.[0-9]{2} %$' pack.txt || fail "no rate line"
[ "$(tail -n 1 pack.txt)" = "=== Thanks for trying ===" ] || fail "no farewell"
[ "$(head -c 4 notes.vxp)" = "VXPK" ] || fail "the archive has no signature"
printf 'u\nnotes.vxp\nnotes.out\n' | /usr/bin/vexlan > unpack.out || fail "unpack run exited $?"
cmp notes.txt notes.out || fail "the restored file differs"
echo "installed program: packed $(stat -c %s notes.txt) bytes into $(stat -c %s notes.vxp), restored them"

page=$(man -w vexlan) || fail "man -w does not find the page"
[ "$page" = /usr/share/man/man1/vexlan.1.gz ] || fail "man -w found $page"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings vexlan 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "the installed page renders with warnings: $warnings"
echo "manual: $page"

dpkg -r vexlan >/dev/null
[ ! -e /usr/bin/vexlan ] || fail "/usr/bin/vexlan left behind by dpkg -r"
[ ! -e /usr/share/man/man1/vexlan.1.gz ] || fail "the manual left behind by dpkg -r"
echo "package_check: ok"

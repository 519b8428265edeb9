#!/usr/bin/env bash
# Builds the Debian package and checks it without installing it: its fields
# and contents, lintian (no error and no hardening tag), and the program,
# manual and completion unpacked with dpkg-deb -x into a scratch folder.
# Whatever vexlan package the machine has installed is neither needed nor
# touched. Needs cmake, dpkg-dev, file, man-db and lintian; no root.
#
#   scripts/package_check.sh [BUILD_DIR]      (default: build-package)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-package}

fail() { echo "package_check: $*" >&2; exit 1; }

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
for path in ./usr/bin/vexlan ./usr/share/man/man1/vexlan.1.gz ./usr/share/bash-completion/completions/vexlan \
    ./usr/share/doc/vexlan/copyright ./usr/share/doc/vexlan/changelog.Debian.gz ./usr/share/doc/vexlan/format.md; do
    grep -q " $path\$" <<<"$contents" || fail "$path missing from the package"
done

# lintian: every tag is shown; an error or a hardening tag fails the check.
if command -v lintian >/dev/null; then
    tags=$(lintian --info --display-info --pedantic "$deb" 2>&1 | grep -v 'running with root privileges' || true)
    [ -z "$tags" ] || echo "$tags"
    if grep -Eq '^E: |hardening-' <<<"$tags"; then
        fail "lintian reports an error or a hardening tag"
    fi
    echo "lintian: no error, no hardening tag"
else
    fail "lintian not found (apt-get install lintian)"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
vexlan=$work/root/usr/bin/vexlan
[ -x "$vexlan" ] || fail "the unpacked program is not executable"
file "$vexlan" | grep -q "pie executable" || fail "not a position-independent executable: $(file "$vexlan")"

# The unpacked program, on a text of a few blocks: the command line through
# a file and through a pipe, then the dialogue, all giving one archive.
cd "$work"
for i in $(seq 1 2000); do echo "line $i of a text that the packaged program packs"; done > notes.txt
"$vexlan" -k notes.txt || fail "packing with the command line exited $?"
"$vexlan" -t notes.txt.vxp || fail "the archive does not test as sound"
"$vexlan" -d -c notes.txt.vxp | cmp - notes.txt || fail "the file restored to a pipe differs"
"$vexlan" -c - < notes.txt | cmp - notes.txt.vxp || fail "packing a pipe gives another archive"
printf 'z\nnotes.txt\nnotes.dialogue\n' | "$vexlan" > pack.out || fail "the dialogue's pack run exited $?"
tr -d '\r' < pack.out > pack.txt
grep -Eq '^Taux : [0-9]+\.[0-9]{2} %$' pack.txt || fail "no rate line"
[ "$(tail -n 1 pack.txt)" = "=== Thanks for trying ===" ] || fail "no farewell"
cmp notes.dialogue notes.txt.vxp || fail "the dialogue and the command line write different archives"
printf 'u\nnotes.dialogue\nnotes.out\n' | "$vexlan" > unpack.out || fail "the dialogue's unpack run exited $?"
cmp notes.txt notes.out || fail "the file restored by the dialogue differs"
echo "unpacked program: packed $(stat -c %s notes.txt) bytes into $(stat -c %s notes.txt.vxp), restored them"

# The manual as man finds it in the unpacked tree.
page=$(MANPATH="$work/root/usr/share/man" man -w vexlan) || fail "man -w does not find the page"
[ "$page" = "$work/root/usr/share/man/man1/vexlan.1.gz" ] || fail "man -w found $page"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "the packaged page renders with warnings: $warnings"
echo "manual: $page"

# The completion completes an option.
completed=$(bash -c 'source "$1"; COMP_WORDS=(vexlan --decom); COMP_CWORD=1; _vexlan; echo "${COMPREPLY[*]}"' \
    _ "$work/root/usr/share/bash-completion/completions/vexlan")
[ "$completed" = "--decompress" ] || fail "the completion gives '$completed' for --decom"
echo "completion: --decom completes to $completed"
echo "package_check: ok"

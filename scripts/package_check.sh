#!/usr/bin/env bash
# Builds the three Debian packages (vexlan, libvexlan1, libvexlan-dev) and
# checks them without installing them: their fields and contents, lintian
# (no error and no hardening tag), the shared library's soname, exports and
# symbols file, the example built against the unpacked development files,
# and the program, manual, completion and magic fragment unpacked with
# dpkg-deb -x into a scratch folder. Whatever vexlan packages the machine has
# installed are neither needed nor touched. Needs cmake, dpkg-dev, file,
# man-db, lintian, pkg-config and binutils; no root.
#
#   scripts/package_check.sh [BUILD_DIR]      (default: build-package)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-package}

fail() { echo "package_check: $*" >&2; exit 1; }

# The /usr prefix at configure time gives Debian's multiarch library folder.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVEXLAN_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
rm -f "$build"/*.deb
(cd "$build" && timeout 600 cpack -G DEB >/dev/null)

version=$(sed -n 's/^project(vexlan VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")-1
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=./usr/lib/$multiarch
debs=("$build"/*.deb)
[ "${#debs[@]}" -eq 3 ] || fail "expected three .deb files in $build, found: ${debs[*]}"
arch=$(dpkg --print-architecture)
program_deb=$build/vexlan_${version}_$arch.deb
library_deb=$build/libvexlan1_${version}_$arch.deb
dev_deb=$build/libvexlan-dev_${version}_$arch.deb
for deb in "$program_deb" "$library_deb" "$dev_deb"; do
    [ -f "$deb" ] || fail "$deb was not built (found: ${debs[*]})"
done

# fields DEB PACKAGE SECTION DEPENDS_REGEX: the control fields, shown.
fields() {
    local info
    info=$(dpkg-deb --field "$1" Package Version Section Maintainer Depends)
    while read -r line; do echo "$(basename "$1"): $line"; done <<<"$info"
    grep -qx "Package: $2" <<<"$info" || fail "$1: wrong package name"
    grep -qx "Version: $version" <<<"$info" || fail "$1: version is not $version (project())"
    grep -qx "Section: $3" <<<"$info" || fail "$1: section is not $3"
    grep -Eq "^Depends: $4" <<<"$info" || fail "$1: Depends does not match '$4'"
}
exact=" \\(= ${version//./\\.}\\)"
fields "$program_deb" vexlan utils "(.*, )?libvexlan1$exact(,|$)"
dpkg-deb --field "$program_deb" Depends | grep -q 'libc6' || fail "vexlan: no dependency on libc6"
fields "$library_deb" libvexlan1 libs ".*libc6"
fields "$dev_deb" libvexlan-dev libdevel "libvexlan1$exact$"

# contains DEB PATH...: each path is in the package.
contains() {
    local deb=$1 contents path
    shift
    contents=$(dpkg-deb --contents "$deb")
    for path in "$@"; do
        grep -Eq " $path( -> .*)?\$" <<<"$contents" || fail "$path missing from $(basename "$deb")"
    done
}
docs() { echo "./usr/share/doc/$1/copyright ./usr/share/doc/$1/changelog.Debian.gz"; }
# shellcheck disable=SC2046 # docs gives a list of paths
contains "$program_deb" ./usr/bin/vexlan ./usr/share/man/man1/vexlan.1.gz \
    ./usr/share/bash-completion/completions/vexlan ./usr/share/doc/vexlan/format.md \
    ./usr/share/mime/packages/vexlan\\.xml ./usr/share/vexlan/magic $(docs vexlan)
# shellcheck disable=SC2046
contains "$library_deb" "$libdir/libvexlan\\.so\\.1" "$libdir/libvexlan\\.so\\.1\\.[0-9.]+" $(docs libvexlan1)
# shellcheck disable=SC2046
contains "$dev_deb" ./usr/include/vexlan.h "$libdir/libvexlan\\.a" "$libdir/libvexlan\\.so" \
    "$libdir/pkgconfig/vexlan\\.pc" "$libdir/cmake/vexlan/vexlanConfig\\.cmake" \
    "$libdir/cmake/vexlan/vexlanConfigVersion\\.cmake" "$libdir/cmake/vexlan/vexlanTargets\\.cmake" $(docs libvexlan-dev)
# The unversioned link belongs to the development files, not the library.
dpkg-deb --contents "$library_deb" | grep -Eq " $libdir/libvexlan\\.so( |\$)" \
    && fail "libvexlan1 holds the unversioned libvexlan.so"

# lintian: every tag is shown; an error or a hardening tag fails the check.
command -v lintian >/dev/null || fail "lintian not found (apt-get install lintian)"
tags=$(lintian --info --display-info --pedantic "$program_deb" "$library_deb" "$dev_deb" 2>&1 \
    | grep -v 'running with root privileges' || true)
[ -z "$tags" ] || echo "$tags"
if grep -Eq '^E: |hardening-' <<<"$tags"; then
    fail "lintian reports an error or a hardening tag"
fi
echo "lintian: no error, no hardening tag in the three packages"

# The library's overridden hardening-no-fortify-functions holds only while
# its sources are compiled with _FORTIFY_SOURCE: every one of them is.
commands=$(grep '"command":' "$build/compile_commands.json" | grep -e '-DVX_BUILDING_LIBRARY' || true)
[ -n "$commands" ] || fail "no library source in $build/compile_commands.json"
if grep -v -e '-D_FORTIFY_SOURCE=2' <<<"$commands" >/dev/null; then
    fail "a library source is compiled without -D_FORTIFY_SOURCE=2"
fi
echo "library sources: $(wc -l <<<"$commands") compiled with -D_FORTIFY_SOURCE=2"

work=$(mktemp -d "${TMPDIR:-/tmp}/vexlan-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
for deb in "$program_deb" "$library_deb" "$dev_deb"; do dpkg-deb -x "$deb" "$work/root"; done
lib=$(find "$work/root/${libdir#./}" -maxdepth 1 -type f -name 'libvexlan.so.1.*')
[ -f "$lib" ] || fail "no shared library unpacked"

# The soname is the one the package is named after.
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libvexlan.so.1 ] || fail "the library's soname is '$soname', the package libvexlan1's is libvexlan.so.1"

# Exports: only vx_ names (the version node that the linker defines as an
# absolute symbol aside), and every call that the header declares.
nodes=$(readelf -V "$lib" | sed -n '/Version definition/,/Version needs/s/.*Name: \([^ ]*\).*/\1/p')
exports=$(nm -D --defined-only "$lib" | awk '{ sub(/@.*/, "", $3); print $2, $3 }')
while read -r type name; do
    [[ $name == vx_* ]] && continue
    [ "$type" = A ] && grep -qx "$name" <<<"$nodes" && continue
    fail "the shared library exports $name, which is not a vx_ name"
done <<<"$exports"
declared=$(sed -n 's/^VX_API .*[ *]\(vx_[a-z_]*\)(.*/\1/p' "$root/include/vexlan.h")
[ -n "$declared" ] || fail "no VX_API declaration found in include/vexlan.h"
for name in $declared; do
    grep -q " $name\$" <<<"$exports" || fail "$name is declared in vexlan.h but not exported"
done
echo "exports: $(grep -c ' vx_' <<<"$exports") vx_ names, the $(wc -w <<<"$declared") calls of vexlan.h among them"

# The symbols file in the package lists exactly the library's exports.
mkdir -p "$work/symbols/debian" "$work/symbols/DEBIAN"
dpkg-deb --ctrl-tarfile "$library_deb" | tar -xOf - ./symbols >"$work/symbols/DEBIAN/symbols"
printf 'Source: vexlan\n\nPackage: libvexlan1\nArchitecture: any\n' >"$work/symbols/debian/control"
dpkg-deb -x "$library_deb" "$work/symbols/libvexlan1"
if ! diff=$(cd "$work/symbols" && dpkg-gensymbols -plibvexlan1 -Plibvexlan1 -v"${version%-*}" \
    -I"$work/symbols/DEBIAN/symbols" -c4 -O/dev/null 2>&1); then
    echo "$diff" >&2
    fail "the library's exports differ from cmake/debian/libvexlan1.symbols"
fi
echo "symbols: the library matches its symbols file"

# The example, built with the unpacked development files and run with the
# unpacked library.
pcdir=$work/root/${libdir#./}/pkgconfig
flags=$(PKG_CONFIG_LIBDIR=$pcdir PKG_CONFIG_SYSROOT_DIR=$work/root PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 \
    PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 pkg-config --cflags --libs vexlan) || fail "pkg-config does not read vexlan.pc"
# shellcheck disable=SC2086 # flags is a list of words
cc -std=c99 -o "$work/pack_and_restore" "$work/root/usr/share/doc/libvexlan-dev/examples/pack_and_restore.c" \
    $flags || fail "the packaged example does not build with the packaged files ($flags)"
mkdir "$work/example-tmp"
out=$(TMPDIR=$work/example-tmp LD_LIBRARY_PATH=$(dirname "$lib") timeout 120 "$work/pack_and_restore") \
    || fail "the packaged example exited $?: $out"
echo "packaged example: ${out//$'\n'/; }"

vexlan=$work/root/usr/bin/vexlan
[ -x "$vexlan" ] || fail "the unpacked program is not executable"
file "$vexlan" | grep -q "pie executable" || fail "not a position-independent executable: $(file "$vexlan")"
# A program linked to libvexlan.so.1 loads the unpacked one.
LD_LIBRARY_PATH=$(dirname "$lib")
export LD_LIBRARY_PATH
if readelf -d "$vexlan" | grep -q 'NEEDED.*libvexlan'; then
    ldd "$vexlan" | grep -q "libvexlan.so.1 => $(dirname "$lib")/" || fail "the program does not load the packaged library"
fi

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

# The packaged magic fragment names the archive, as the manual shows it.
said=$(file -b -m "$work/root/usr/share/vexlan/magic:/usr/share/misc/magic" notes.txt.vxp)
[[ $said == "Vexlan archive, "* ]] || fail "file with the packaged magic says '$said' of notes.txt.vxp"
echo "magic: notes.txt.vxp is $said"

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

#!/usr/bin/env bash
# Installs a build into a scratch prefix and builds examples/pack_and_restore.c
# against the installed library only, as another project would: with plain cc
# and pkg-config (linked to the shared library, and fully static), and as a
# CMake project that does find_package(vexlan) and links vexlan::vexlan and
# vexlan::vexlan_static. Runs each build. Needs cc, pkg-config and cmake.
#
#   scripts/example_check.sh BUILD_DIR     (configured and built already)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
[ "$#" -eq 1 ] || { echo "usage: scripts/example_check.sh BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
example=$root/examples/pack_and_restore.c

fail() { echo "example_check: $*" >&2; exit 1; }

[ -f "$build/CMakeCache.txt" ] || fail "$build is not a configured build folder"
command -v pkg-config >/dev/null || fail "pkg-config not found (apt-get install pkg-config)"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vexlan-example.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
mkdir -p "$scratch/tmp"

timeout 120 cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" \
    || { cat "$scratch/install.log" >&2; fail "cmake --install failed"; }
pcfile=$(find "$prefix" -name vexlan.pc -path '*/pkgconfig/*')
[ -n "$pcfile" ] || fail "no vexlan.pc installed under $prefix"
PKG_CONFIG_PATH=$(dirname "$pcfile")
export PKG_CONFIG_PATH

# The pkg-config file names this prefix and the header's version.
header_version=$(sed -n 's/^#define VX_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' "$root/include/vexlan.h" \
    | paste -sd.)
[ "$(pkg-config --modversion vexlan)" = "$header_version" ] \
    || fail "vexlan.pc says version $(pkg-config --modversion vexlan), the header $header_version"
[ "$(pkg-config --variable=prefix vexlan)" = "$prefix" ] \
    || fail "vexlan.pc names the prefix $(pkg-config --variable=prefix vexlan), not $prefix"
libdir=$(pkg-config --variable=libdir vexlan)
for file in "$(pkg-config --variable=includedir vexlan)/vexlan.h" "$libdir/libvexlan.a" "$libdir/libvexlan.so"; do
    [ -e "$file" ] || fail "$file is not installed"
done
echo "installed into $prefix: $(pkg-config --cflags --libs vexlan)"

# Runs one build of the example: both passes reported, the scratch files gone.
run() {
    local name=$1
    shift
    local out
    out=$(TMPDIR=$scratch/tmp timeout 120 "$@") || fail "$name exited $?: $out"
    if ! grep -q '^in memory: ' <<<"$out" || ! grep -q '^on descriptors: ' <<<"$out"; then
        fail "$name did not report both passes: $out"
    fi
    [ -z "$(ls -A "$scratch/tmp")" ] || fail "$name left files in its TMPDIR: $(ls "$scratch/tmp")"
    echo "$name: ${out//$'\n'/; }"
}

# Plain cc with pkg-config, strict C99, linked to the shared library.
mkdir -p "$scratch/cc"
# shellcheck disable=SC2046 # pkg-config's output is a list of words
cc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$scratch/cc/pack_and_restore" "$example" \
    $(pkg-config --cflags --libs vexlan) || fail "cc with pkg-config failed"
LD_LIBRARY_PATH=$libdir ldd "$scratch/cc/pack_and_restore" | grep -q "libvexlan.so.1 => $libdir/" \
    || fail "the cc build does not load libvexlan.so.1 from $libdir"
LD_LIBRARY_PATH=$libdir run "cc, shared" "$scratch/cc/pack_and_restore"

# Fully static: the static library with the libraries vexlan.pc names for it.
# shellcheck disable=SC2046
cc -static -std=c99 -o "$scratch/cc/pack_and_restore_static" "$example" \
    $(pkg-config --static --cflags --libs vexlan) || fail "cc -static with pkg-config --static failed"
run "cc, static" "$scratch/cc/pack_and_restore_static"

# A CMake project of its own, C only, finding the installed package.
mkdir -p "$scratch/consumer"
cat >"$scratch/consumer/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.20)
project(vexlan_example LANGUAGES C)
find_package(vexlan $header_version REQUIRED)
add_executable(pack_and_restore "$example")
target_link_libraries(pack_and_restore PRIVATE vexlan::vexlan)
add_executable(pack_and_restore_static "$example")
target_link_libraries(pack_and_restore_static PRIVATE vexlan::vexlan_static)
set_target_properties(pack_and_restore pack_and_restore_static PROPERTIES
  C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
EOF
timeout 120 cmake -S "$scratch/consumer" -B "$scratch/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" \
    >"$scratch/consumer.log" 2>&1 || { cat "$scratch/consumer.log" >&2; fail "the CMake project does not configure"; }
timeout 300 cmake --build "$scratch/consumer/build" >>"$scratch/consumer.log" 2>&1 \
    || { cat "$scratch/consumer.log" >&2; fail "the CMake project does not build"; }
consumer=$scratch/consumer/build
ldd "$consumer/pack_and_restore" | grep -q "libvexlan.so.1 => $libdir/" \
    || fail "the CMake build does not load libvexlan.so.1 from $libdir"
readelf -d "$consumer/pack_and_restore_static" | grep -q 'libvexlan' \
    && fail "the build against vexlan::vexlan_static needs a shared libvexlan"
run "find_package, vexlan::vexlan" "$consumer/pack_and_restore"
run "find_package, vexlan::vexlan_static" "$consumer/pack_and_restore_static"
echo "example_check: ok"

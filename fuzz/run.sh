#!/usr/bin/env bash
# Fuzzes every target for SECONDS seconds each:
#   fuzz/run.sh SECONDS
# Configures a clang build with the libFuzzer targets in build-fuzz (or
# $FUZZ_BUILD), runs each target on a working copy of its committed corpus
# (new inputs land there, not in the repository), and prints per target the
# executions and the seconds. Exits nonzero when a target fails: a crash, a
# failed check, a timeout or a leak; the reproducer is left in
# build-fuzz/crashes/ and the log in build-fuzz/logs/.
set -u

seconds=${1:-}
if ! [[ $seconds =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "usage: fuzz/run.sh SECONDS" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
targets=(unpack round_trip code_tree parallel restore_buffer)
# Longest input per target: the unpacker needs room for more than one block
# behind a coded head; the round trip shapes long sources from short inputs;
# a count table is at most 1 + 1024 bytes; the engine against the reference
# needs sources of several blocks; the library's restore needs a coded head
# and a stream behind it.
declare -A maxLen=([unpack]=24000 [round_trip]=4096 [code_tree]=1025 [parallel]=16000 [restore_buffer]=8192)

# clang++ (package clang), or the versioned name that clang-14 alone installs.
compiler=${FUZZ_CXX:-$(command -v clang++ || command -v clang++-14 || echo clang++)}
mkdir -p "$build"
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVEXLAN_FUZZ=ON -DVEXLAN_TESTS=OFF >"$build/fuzz-configure.log" 2>&1 ||
  { cat "$build/fuzz-configure.log" >&2; exit 1; }
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" \
  --target "${targets[@]/#/fuzz_}" >"$build/fuzz-build.log" 2>&1 ||
  { tail -n 40 "$build/fuzz-build.log" >&2; exit 1; }

# The harnesses keep their files under TMPDIR: a directory made below the
# caller's TMPDIR, else /tmp (on a disk: what a faulty case restores would
# otherwise take memory), removed at the end even after a crash.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vexlan-fuzz-XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT

mkdir -p "$build/crashes" "$build/logs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
failed=0
summary=()
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  mkdir -p "$work"
  log="$build/logs/$t.log"
  start=$(date +%s.%N)
  TMPDIR=$scratch "$build/fuzz/fuzz_$t" "$work" "$root/fuzz/corpus/$t" \
    -max_total_time="$seconds" -max_len="${maxLen[$t]}" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/crashes/$t-" >"$log" 2>&1
  rc=$?
  end=$(date +%s.%N)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  took=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
  if [ "$rc" -eq 0 ]; then
    state=ok
  else
    state="FAILED (exit $rc, see $log)"
    failed=1
    grep -E 'check failed|ERROR: |SUMMARY: |Test unit written' "$log" | head -n 5 >&2
  fi
  summary+=("$(printf '%-12s %12s executions %8s s  %s' "$t" "${runs:-?}" "$took" "$state")")
done
printf '%s\n' "${summary[@]}"
exit "$failed"

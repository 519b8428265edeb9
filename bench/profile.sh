#!/bin/bash
# Instruction profile of one pack and one unpack run of a text file.
#
# Usage: bench/profile.sh [PROGRAM] [SOURCE]
#   PROGRAM  defaults to build/vexlan
#   SOURCE   defaults to the first 5000000 bytes of build-bench/corpus/text.txt
#
# When the processor's instruction counter is readable, perf stat prints the
# totals; the per-function profile always comes from valgrind's callgrind
# (apt-get install valgrind). Output files stay in $PROFILE_DIR
# (default $TMPDIR/vexlan-profile, else /tmp/vexlan-profile) for
# callgrind_annotate.
set -euo pipefail

program=$(realpath "${1:-build/vexlan}")
work=${PROFILE_DIR:-${TMPDIR:-/tmp}/vexlan-profile}
mkdir -p "$work"
if [ $# -ge 2 ]; then
    source=$(realpath "$2")
else
    corpusText=build-bench/corpus/text.txt
    [ -f "$corpusText" ] || python3 "$(dirname "$0")/make_corpus.py" build-bench/corpus
    source=$work/text5.txt
    head -c 5000000 "$corpusText" > "$source"
fi
archive=$work/profile.vx
restored=$work/profile.out

if perf stat -x, -e instructions true 2>&1 | grep -q '^[0-9]'; then
    echo "== perf stat (instructions)"
    printf 'z\n%s\n%s\n' "$source" "$archive" | perf stat -e instructions "$program" > /dev/null
    printf 'u\n%s\n%s\n' "$archive" "$restored" | perf stat -e instructions "$program" > /dev/null
else
    echo "== perf cannot read the instruction counter here; callgrind only"
fi

for op in pack unpack; do
    if [ $op = pack ]; then answers=$(printf 'z\n%s\n%s\n' "$source" "$archive")
    else answers=$(printf 'u\n%s\n%s\n' "$archive" "$restored"); fi
    printf '%s\n' "$answers" |
        valgrind --tool=callgrind --callgrind-out-file="$work/$op.cg" "$program" > /dev/null 2> "$work/$op.log"
    echo "== $op of $(stat -c %s "$source") bytes: top functions by instructions (Ir)"
    callgrind_annotate --threshold=100 "$work/$op.cg" |
        sed -n '/file:function/,$p' | sed -n '3,10p' |
        sed -E 's/\?\?\?://; s/ \[[^]]*\]$//; s/([A-Za-z_][A-Za-z0-9_:]*)\([^()]*\)/\1/'
done
cmp "$source" "$restored" && echo "== round trip exact"

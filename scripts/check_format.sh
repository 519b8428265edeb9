#!/usr/bin/env bash
# Checks that the C++ sources follow .clang-format; exits 1 when clang-format
# would change any line, and lists the files and the number of lines.
#
#   scripts/check_format.sh           check every tracked .cpp and .h file
#   scripts/check_format.sh FILE...   check only these
#   scripts/check_format.sh --fix     reformat in place instead
#
# Uses $CLANG_FORMAT, else clang-format-14 (the version the style was tuned
# with; other versions may break lines differently), else clang-format.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

fix=0
if [ "${1:-}" = "--fix" ]; then
    fix=1
    shift
fi

tool=${CLANG_FORMAT:-}
if [ -z "$tool" ]; then
    for candidate in clang-format-14 clang-format; do
        if command -v "$candidate" >/dev/null; then tool=$candidate; break; fi
    done
fi
[ -n "$tool" ] || { echo "check_format: clang-format not found (apt-get install clang-format)" >&2; exit 2; }

if [ "$#" -gt 0 ]; then
    files=("$@")
elif git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files '*.cpp' '*.h')
else
    mapfile -t files < <(find . -path ./build -prune -o \( -name '*.cpp' -o -name '*.h' \) -print | sort)
fi
[ "${#files[@]}" -gt 0 ] || { echo "check_format: no files" >&2; exit 2; }

if [ "$fix" -eq 1 ]; then
    "$tool" -i --style=file "${files[@]}"
    echo "check_format: reformatted ${#files[@]} files with $tool"
    exit 0
fi

changed_files=0
changed_lines=0
for f in "${files[@]}"; do
    # Lines of the file that the formatter would replace.
    n=$("$tool" --style=file "$f" | diff "$f" - | grep -c '^<' || true)
    if [ "$n" -gt 0 ]; then
        echo "$f: $n lines"
        changed_files=$((changed_files + 1))
        changed_lines=$((changed_lines + n))
    fi
done
if [ "$changed_files" -gt 0 ]; then
    # The formatter's own report, with the places.
    "$tool" --style=file --dry-run --Werror "${files[@]}" 2>&1 | grep -E 'error:' | head -n 20 || true
    echo "check_format: $changed_lines lines in $changed_files of ${#files[@]} files differ from .clang-format" \
         "(scripts/check_format.sh --fix reformats them)"
    exit 1
fi
echo "check_format: ${#files[@]} files follow .clang-format"

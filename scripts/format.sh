#!/bin/sh
# Formats the C++ sources with clang-format (.clang-format at the top of the
# tree), or with --check only reports the files that are not formatted and
# exits non-zero. Files are those git tracks, so a build tree never counts.
set -eu
cd "$(dirname "$0")/.."

check=0
[ "${1:-}" = "--check" ] && check=1

files=$(git ls-files '*.cpp' '*.h')
if [ "$check" -eq 1 ]; then
    report=$(mktemp)
    trap 'rm -f "$report"' EXIT
    # shellcheck disable=SC2086
    if ! clang-format --dry-run -Werror $files 2>"$report"; then
        grep -o '^[^:]*:[0-9]*:[0-9]*: error' "$report" | cut -d: -f1 | sort -u |
            sed 's/^/not formatted: /'
        echo "Run sh scripts/format.sh to format them." >&2
        exit 1
    fi
    echo "Every source is formatted."
else
    # shellcheck disable=SC2086
    clang-format -i $files
fi

#!/usr/bin/env bash
# Applies .clang-format to every C++ file git tracks. With --check it changes
# nothing, names each file that differs from the style and exits 1 if any does.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -eq 0 ]; then
    check=false
elif [ $# -eq 1 ] && [ "$1" = --check ]; then
    check=true
else
    echo "usage: $0 [--check]" >&2
    exit 2
fi

mapfile -d '' files < <(git ls-files -z '*.cpp' '*.h')
if ! $check; then
    clang-format -i "${files[@]}"
    exit 0
fi

verdict=$(clang-format --dry-run --Werror "${files[@]}" 2>&1) && exit 0
differ=$(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/not formatted: \1/p' \
    <<<"$verdict" | sort -u)
# Anything else is clang-format failing, not a file out of style.
[ -n "$differ" ] || { echo "$verdict" >&2; exit 1; }
echo "$differ" >&2
echo "scripts/format.sh formats them." >&2
exit 1

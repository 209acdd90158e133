#!/usr/bin/env bash
# Looks for timing races in a built tree (default: build): runs the tests that
# drive the window REPEAT times in a row (default 3), then once more pinned to
# two cores while the rest of the suite runs beside them. Fails as well when
# the suite leaves anything behind in its temporary directory.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
repeat=${REPEAT:-3}
export QT_QPA_PLATFORM=offscreen

# A temporary directory of the suite's own, so that what other programs leave
# in /tmp meanwhile does not count. Others may enter it, as in /tmp: a test
# reads a file there as an ordinary user.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
export TMPDIR=$tmp

echo "== the window tests, $repeat times in a row"
ctest --test-dir "$build" -L window -j4 --repeat until-fail:"$repeat" --output-on-failure

echo "== the window tests on two cores, beside the rest of the suite"
taskset -c 0,1 ctest --test-dir "$build" -L window --output-on-failure &
pinned=$!
rest=0
# One driver rig beside them, as before the emulated bridges got a guest of
# their own: two guests at once under this load would test the host, not us.
ctest --test-dir "$build" -LE window -E '^drivers_bridges$' -j4 --output-on-failure || rest=$?
wait "$pinned"
[ "$rest" -eq 0 ] || exit "$rest"

left=$(find "$tmp" -mindepth 1 -maxdepth 1 -printf '%f\n')
if [ -n "$left" ]; then
    echo "FAIL: the suite left this behind in its temporary directory:" >&2
    echo "$left" >&2
    exit 1
fi
echo "== passed: nothing left in the temporary directory"

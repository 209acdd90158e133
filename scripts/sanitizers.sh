#!/usr/bin/env bash
# Builds with clang and runs, each in a build directory of its own:
#   build-asan  the test suite but the packaging and driver-rig tests under AddressSanitizer,
#               LeakSanitizer and UndefinedBehaviorSanitizer;
#   build-tsan  the serial layer's tests (those registered with add_serial_test),
#               the window's handling of a reply while Flash reads the image, and
#               a close during each of the pacing's pauses, under ThreadSanitizer;
#   build-fuzz  each libFuzzer harness in fuzz/ for FUZZ_SECONDS (default 60),
#               starting from its committed corpus in fuzz/corpus/<name>/.
# With arguments (asan, tsan, fuzz) it runs only those. Any report, failed
# test, crash or compiler warning ends the script non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

readonly cxx=clang++-14
readonly llvm_bin=/usr/lib/llvm-14/bin
readonly fuzz_seconds=${FUZZ_SECONDS:-60}

scripts/deps.sh test

configure() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=$cxx -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@"
}

# Readable stacks in every report.
export ASAN_SYMBOLIZER_PATH=$llvm_bin/llvm-symbolizer
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export LSAN_OPTIONS=suppressions=$root/tests/lsan-qt.supp:print_suppressions=0
# Qt is not built with ThreadSanitizer, so the joins inside it are invisible
# and its own threads (QtTest's watchdog) race on paper. This ignores what
# the C library calls made from uninstrumented libraries touch; every access
# our instrumented code makes is still checked, and no suppression names us.
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1
export QT_QPA_PLATFORM=offscreen

asan() {
    echo "== AddressSanitizer and UndefinedBehaviorSanitizer: the test suite"
    configure build-asan -DKESTRANE_SANITIZE=address,undefined
    cmake --build build-asan
    # The package is built from the product build; a Debug build's lacks the
    # hardening that the packaging test insists on. The driver rig's guests
    # get none of the sanitizers' settings and run the same code paths as
    # the pty tests here.
    ctest --test-dir build-asan --output-on-failure -E '^packaging$' -LE '^drivers$'
}

tsan() {
    echo "== ThreadSanitizer: the serial layer's tests"
    local tests
    mapfile -t tests < <(sed -n 's/^add_serial_test(\([A-Za-z0-9_]*\).*/\1/p' tests/CMakeLists.txt)
    [ ${#tests[@]} -gt 0 ] || { echo "no add_serial_test in tests/CMakeLists.txt" >&2; exit 1; }
    configure build-tsan -DKESTRANE_SANITIZE=thread
    cmake --build build-tsan --target "${tests[@]}" tst_outsiderun tst_flash
    # In tst_outsiderun_race the reading thread and the GUI thread both reach
    # the flash job, and in tst_flash_race a close on the GUI thread ends the
    # reading thread's pause; the rest of the window's tests cross threads only
    # through Qt, whose locks TSan cannot see.
    ctest --test-dir build-tsan --output-on-failure \
        -R "^($(IFS='|'; echo "${tests[*]}")|tst_outsiderun_race|tst_flash_race)\$"
}

fuzz() {
    echo "== libFuzzer, ${fuzz_seconds} s per harness"
    local harnesses=() source
    for source in fuzz/fuzz_*.cpp; do
        harnesses+=("$(basename "$source" .cpp)")
    done
    configure build-fuzz -DKESTRANE_SANITIZE=address,undefined -DKESTRANE_FUZZ=ON
    cmake --build build-fuzz --target "${harnesses[@]}"
    mkdir -p build-fuzz/crashes
    # The harnesses start Qt, which otherwise makes a runtime directory in /tmp.
    export XDG_RUNTIME_DIR=$root/build-fuzz/runtime
    mkdir -p -m 700 "$XDG_RUNTIME_DIR"
    for name in "${harnesses[@]}"; do
        run_fuzzer "$name"
    done
}

run_fuzzer() {
    local name=$1
    local seeds=fuzz/corpus/${name#fuzz_}
    # New inputs go to the first directory, so the committed seeds stay as they are.
    local found=build-fuzz/corpus/$name
    local log=build-fuzz/$name.log
    [ -d "$seeds" ] || { echo "$name has no seed corpus $seeds" >&2; exit 1; }
    mkdir -p "$found"
    if ! "build-fuzz/fuzz/$name" -max_total_time="$fuzz_seconds" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="build-fuzz/crashes/$name-" "$found" "$seeds" >"$log" 2>&1; then
        tail -n 80 "$log"
        echo "FAIL: $name; the input is in build-fuzz/crashes/" >&2
        exit 1
    fi
    echo "$name: $(grep -m1 -o 'Done [0-9]* runs in [0-9]* second(s)' "$log")"
}

checks=("$@")
[ ${#checks[@]} -gt 0 ] || checks=(asan tsan fuzz)
for check in "${checks[@]}"; do
    case $check in
    asan | tsan | fuzz) ;;
    *) echo "usage: $0 [asan] [tsan] [fuzz]" >&2; exit 2 ;;
    esac
done
for check in "${checks[@]}"; do
    $check
done
echo "== passed: ${checks[*]}"

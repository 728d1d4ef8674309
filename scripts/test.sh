#!/usr/bin/env bash
# Builds everything and runs every test:
#   1. the plain build (warnings are errors) and all tests,
#   2. an AddressSanitizer + UndefinedBehaviorSanitizer build and all tests,
#   3. a ThreadSanitizer build and the tests labelled "concurrency".
# Usage: scripts/test.sh [--quick]   (--quick: step 1 only)
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[ "${1:-}" = "--quick" ] && quick=1
jobs=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.cache/ccache}"
export CTEST_OUTPUT_ON_FAILURE=1

summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
# Runs ctest and keeps its "N tests failed out of M" line for the closing summary.
run_ctest() {
    ctest "$@" 2>&1 | tee -a "$summary"
}
# One closing line over every ctest run: "total: P passed, F failed".
print_summary() {
    awk '/tests failed out of/ { failed += $(NF-5); total += $NF }
         END { printf "total: %d passed, %d failed\n", total - failed, failed }' "$summary"
}

configure() {  # dir, extra cmake args...
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja -DOVRA_WERROR=ON "$@"
}

echo "== plain build and tests"
configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
run_ctest --test-dir build -j "$jobs" --timeout 300

if [ $quick = 1 ]; then print_summary; exit 0; fi

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
# Sanitizer builds are unoptimised: they compile much faster and the tests are short.
configure build-asan -DCMAKE_BUILD_TYPE=Debug -DOVRA_SANITIZE="address;undefined" \
    -DOVRA_BUILD_LAUNCHER=OFF -DOVRA_BUILD_BENCHMARKS=OFF
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest --test-dir build-asan -j "$jobs" --timeout 300 -LE gui

echo "== ThreadSanitizer (concurrency tests)"
configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DOVRA_SANITIZE=thread \
    -DOVRA_BUILD_LAUNCHER=OFF -DOVRA_BUILD_BENCHMARKS=OFF
cmake --build build-tsan -j "$jobs" --target concurrency_tests
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp" \
    run_ctest --test-dir build-tsan -j "$jobs" --timeout 300 -L concurrency

echo "== Fuzzing (bounded runs, clang + libFuzzer)"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DOVRA_BUILD_FUZZERS=ON \
    -DBUILD_TESTING=OFF -DOVRA_BUILD_LAUNCHER=OFF
cmake --build build-fuzz -j "$jobs" --target hexa_fuzz eq_fuzz bridge_fuzz mqtt_fuzz serial_fuzz cbor_fuzz device_fuzz broker_fuzz
fuzz_seconds=30
for target in hexa eq bridge mqtt serial cbor device broker; do
    mkdir -p "build-fuzz/corpus/$target"
    # The fuzzer's progress goes to a log; a crash fails the run and shows the log's end.
    if ! "build-fuzz/fuzz/${target}_fuzz" -max_total_time="$fuzz_seconds" -max_len=8192 -malloc_limit_mb=256 -print_final_stats=1 \
        "build-fuzz/corpus/$target" "fuzz/$target/corpus" > "build-fuzz/${target}_fuzz.log" 2>&1; then
        tail -n 60 "build-fuzz/${target}_fuzz.log"
        echo "${target}_fuzz failed"
        exit 1
    fi
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "build-fuzz/${target}_fuzz.log" | sed "s/^/${target}_fuzz /"
done

print_summary

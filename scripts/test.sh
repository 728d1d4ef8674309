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

configure() {  # dir, extra cmake args...
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja -DOVRA_WERROR=ON "$@"
}

echo "== plain build and tests"
configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --timeout 300

[ $quick = 1 ] && exit 0

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
# Sanitizer builds are unoptimised: they compile much faster and the tests are short.
configure build-asan -DCMAKE_BUILD_TYPE=Debug -DOVRA_SANITIZE="address;undefined" \
    -DOVRA_BUILD_LAUNCHER=OFF -DOVRA_BUILD_BENCHMARKS=OFF
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -j "$jobs" --timeout 300 -LE gui

echo "== ThreadSanitizer (concurrency tests)"
configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DOVRA_SANITIZE=thread \
    -DOVRA_BUILD_LAUNCHER=OFF -DOVRA_BUILD_BENCHMARKS=OFF
cmake --build build-tsan -j "$jobs" --target concurrency_tests
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp" \
    ctest --test-dir build-tsan -j "$jobs" --timeout 300 -L concurrency

echo "== Fuzzing (bounded runs, clang + libFuzzer)"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DOVRA_BUILD_FUZZERS=ON \
    -DBUILD_TESTING=OFF -DOVRA_BUILD_LAUNCHER=OFF
cmake --build build-fuzz -j "$jobs" --target hexa_fuzz eq_fuzz
for target in hexa eq; do
    mkdir -p "build-fuzz/corpus/$target"
    "build-fuzz/fuzz/${target}_fuzz" -max_total_time=30 -max_len=8192 -print_final_stats=1 \
        "build-fuzz/corpus/$target" "fuzz/$target/corpus"
done

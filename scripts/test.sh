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

configure_and_build() {  # dir, extra cmake args...
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRA_WERROR=ON "$@"
    cmake --build "$dir" -j "$jobs"
}

echo "== plain build and tests"
configure_and_build build
ctest --test-dir build -j "$jobs" --timeout 300

[ $quick = 1 ] && exit 0

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
configure_and_build build-asan -DOVRA_SANITIZE="address;undefined" -DOVRA_BUILD_LAUNCHER=OFF \
    -DOVRA_BUILD_BENCHMARKS=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -j "$jobs" --timeout 300 -LE gui

echo "== ThreadSanitizer (concurrency tests)"
configure_and_build build-tsan -DOVRA_SANITIZE=thread -DOVRA_BUILD_LAUNCHER=OFF \
    -DOVRA_BUILD_BENCHMARKS=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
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

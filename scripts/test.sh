#!/usr/bin/env bash
# Builds everything and runs every test. The full run (what CI runs):
#   0. on a new machine, the Windows dependencies first (scripts/windows-deps.sh; once per
#      machine, then cached),
#   1. an AddressSanitizer + UndefinedBehaviorSanitizer build of everything with clang (warnings
#      are errors; the launcher, the benchmarks and the libFuzzer targets are built too) and
#      all tests,
#   2. bounded libFuzzer runs of every fuzz target of that build,
#   3. a ThreadSanitizer build with GCC and the tests labelled "concurrency",
#   4. the Windows cross build and its tests under Wine (scripts/test-windows.sh).
# Both runs first check that the sources follow .clang-format (scripts/check-format.sh).
# Usage: scripts/test.sh [--quick]
#   --quick: the plain optimised build with GCC (warnings are errors) and all tests, nothing
#            else; the quick loop while developing.
# The full run compiles as little as it can, because CI has two cores: no separate plain build
# (every test runs in the instrumented build), one clang build for the tests and the fuzz targets
# (clang compiles it in two thirds of GCC's time), GCC for the ThreadSanitizer build so that the
# warnings of both compilers are errors, and lld for every link.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
[ "${1:-}" = "--quick" ] && quick=1
jobs=$(nproc)
fuzz_seconds=${OVRA_FUZZ_SECONDS:-20}
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.cache/ccache}"
export CTEST_OUTPUT_ON_FAILURE=1

summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
failed_steps=()
# Runs ctest and keeps its "N tests failed out of M" line for the closing summary. A failing
# step does not stop the run: the later steps still report, and the script fails at the end.
run_ctest() {
    ctest "$@" 2>&1 | tee -a "$summary" || failed_steps+=("ctest $*")
}
# One closing line over every ctest run: "total: P passed, F failed".
print_summary() {
    awk '/tests failed out of/ { failed += $(NF-5); total += $NF }
         /^windows: [0-9]+ tests, [0-9]+ passed, [0-9]+ failed$/ { total += $2; failed += $6 }
         END { printf "total: %d passed, %d failed\n", total - failed, failed }' "$summary"
}

configure() {  # dir, extra cmake args...
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja -DOVRA_WERROR=ON "$@"
}

echo "== formatting"
scripts/check-format.sh || failed_steps+=("scripts/check-format.sh")

if [ $quick = 1 ]; then
    echo "== plain build and tests"
    configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRA_LINKER=lld
    cmake --build build -j "$jobs"
    run_ctest --test-dir build -j "$jobs" --timeout 300
    print_summary
    [ ${#failed_steps[@]} -eq 0 ]
    exit
fi

# On a machine whose Windows dependency cache is not filled yet (a new machine), that cache
# (the gRPC stack and Qt, 30 to 37 minutes measured on two cores) is built first, alone. Built in the
# background at low priority beside the test steps instead, it made little progress and slowed
# them (measured: the test steps took 1 000 s longer, while it finished one of its first
# libraries), because the test steps leave next to no core idle. scripts/test-windows.sh then
# finds the cache filled, or reports what did not build.
if ! scripts/windows-deps.sh --print-prefix > /dev/null 2>&1 \
    || ! scripts/windows-deps.sh --print-qt-prefix > /dev/null 2>&1; then
    echo "== Windows dependencies (log: build-win/windows-deps.log)"
    mkdir -p build-win
    deps_start=$(date +%s)
    deps_rc=0
    scripts/windows-deps.sh > build-win/windows-deps.log 2>&1 || deps_rc=$?
    grep -E ': [0-9]+ s$|cached$|failed|in this run' build-win/windows-deps.log || true
    echo "windows-deps.sh: exit $deps_rc, $(($(date +%s) - deps_start)) s"
fi

# Sanitizer builds are unoptimised, which compiles much faster, and carry line tables only
# (-g1): enough for file and line in every report, at a fifth less compile time than -g.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
                 -DOVRA_LINKER=lld)

echo "== AddressSanitizer + UndefinedBehaviorSanitizer (clang): build everything, run all tests"
configure build-asan "${sanitizer_flags[@]}" -DOVRA_SANITIZE="address;undefined" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DOVRA_BUILD_LAUNCHER=ON -DOVRA_BUILD_BENCHMARKS=ON -DOVRA_BUILD_FUZZERS=ON
cmake --build build-asan -j "$jobs"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ASAN_OPTIONS=detect_leaks=1 run_ctest --test-dir build-asan -j "$jobs" --timeout 300 -LE gui
# Qt's offscreen platform leaves its screen objects behind at exit, which is no fault of ours:
# the launcher's window tests run with leak checking off.
ASAN_OPTIONS=detect_leaks=0 run_ctest --test-dir build-asan -j "$jobs" --timeout 300 -L gui

echo "== Fuzzing (bounded runs of ${fuzz_seconds} s of the fuzz targets built above)"
# The targets are the unoptimised ones of the build above: a bounded run in CI is a check that
# no input of the corpus and nothing found in a few seconds breaks a parser. scripts/fuzz.sh
# makes an optimised build for long runs.
fuzz_targets=(hexa eq bridge mqtt serial cbor device broker)
fuzz_dir=build-asan/fuzz
# Runs one fuzz target for its bounded time; the fuzzer's progress goes to a log, and a crash
# shows the log's end. The malloc limit catches an allocation sized by a length field nobody
# checked.
run_fuzzer() {  # target
    local target=$1 log="$fuzz_dir/$1_fuzz.log"
    mkdir -p "$fuzz_dir/corpus/$target"
    if ! "$fuzz_dir/${target}_fuzz" -max_total_time="$fuzz_seconds" -max_len=8192 \
        -malloc_limit_mb=256 -print_final_stats=1 "$fuzz_dir/corpus/$target" \
        "fuzz/$target/corpus" > "$log" 2>&1; then
        tail -n 60 "$log"
        echo "${target}_fuzz failed"
        return 1
    fi
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$log" | sed "s/^/${target}_fuzz /"
}
# As many targets at a time as there are cores: each fuzzer runs on one.
for ((i = 0; i < ${#fuzz_targets[@]}; i += jobs)); do
    batch=("${fuzz_targets[@]:i:jobs}")
    pids=()
    for target in "${batch[@]}"; do
        run_fuzzer "$target" > "$fuzz_dir/${target}_fuzz.out" 2>&1 &
        pids+=($!)
    done
    for k in "${!batch[@]}"; do
        wait "${pids[$k]}" || failed_steps+=("${batch[$k]}_fuzz")
        cat "$fuzz_dir/${batch[$k]}_fuzz.out"
    done
done

echo "== ThreadSanitizer (GCC; the concurrency tests)"
configure build-tsan "${sanitizer_flags[@]}" -DOVRA_SANITIZE=thread \
    -DOVRA_BUILD_LAUNCHER=OFF -DOVRA_BUILD_BENCHMARKS=OFF
cmake --build build-tsan -j "$jobs" --target concurrency_tests
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp" \
    run_ctest --test-dir build-tsan -j "$jobs" --timeout 300 -L concurrency

echo "== Windows cross build and its tests under Wine"
# The simulator it talks to is the native one of the AddressSanitizer build above.
mkdir -p build-win
OVRA_NATIVE_BUILD=build-asan scripts/test-windows.sh 2>&1 | tee build-win/test-windows.log || failed_steps+=(windows)
grep "^windows: " build-win/test-windows.log >> "$summary" || true

print_summary
if [ ${#failed_steps[@]} -ne 0 ]; then
    printf 'failed: %s\n' "${failed_steps[@]}"
    exit 1
fi

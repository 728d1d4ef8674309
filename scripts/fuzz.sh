#!/usr/bin/env bash
# Longer fuzzing runs on request: builds the libFuzzer targets in build-fuzz (clang, the same
# flags as scripts/test.sh) and runs each named target for SECONDS, one after another.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (defaults: 600 s, every target)
# Prints per target the executions, the coverage of the final stats line (cov: and ft:), the
# peak RSS and the result. A crash leaves its input in build-fuzz/findings/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(hexa eq bridge mqtt serial cbor device broker)
# Each target's memory bound (MB): far above what any input needs, so that an allocation sized
# by a length read from the input, and not checked first, is reported.
declare -A malloc_limit=([hexa]=64 [eq]=128 [bridge]=256 [mqtt]=128 [serial]=64 [cbor]=64
                         [device]=256 [broker]=128)

seconds=${1:-600}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")

# FUZZ_NO_BUILD=1 runs the targets as they were last built.
if [ "${FUZZ_NO_BUILD:-0}" != 1 ]; then
    export CCACHE_DIR="${CCACHE_DIR:-$PWD/.cache/ccache}"
    cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DOVRA_BUILD_FUZZERS=ON \
        -DBUILD_TESTING=OFF -DOVRA_BUILD_BENCHMARKS=OFF -DOVRA_BUILD_LAUNCHER=OFF > /dev/null
    cmake --build build-fuzz -j "${FUZZ_BUILD_JOBS:-2}" --target "${targets[@]/%/_fuzz}"
fi

failed=0
for target in "${targets[@]}"; do
    corpus="build-fuzz/corpus/$target"
    findings="build-fuzz/findings/$target"
    log="build-fuzz/${target}_fuzz.long.log"
    mkdir -p "$corpus" "$findings"
    result=ok
    if ! "build-fuzz/fuzz/${target}_fuzz" -max_total_time="$seconds" -max_len=8192 \
        -malloc_limit_mb="${malloc_limit[$target]:-128}" -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$findings/" \
        "$corpus" "fuzz/$target/corpus" > "$log" 2>&1; then
        result=FAILED
        failed=1
        tail -n 60 "$log"
    fi
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -n 1)
    last=$(grep -E '#[0-9]+.*(cov|ft):' "$log" | tail -n 1 || true)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<< "$last")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<< "$last")
    corpus_size=$(sed -n 's/.* corp: \([0-9]*\/[0-9a-zA-Z]*\).*/\1/p' <<< "$last")
    echo "${target}_fuzz: ${seconds}s executions=${execs:-?} cov=${cov:-?} ft=${ft:-?}" \
        "corpus=${corpus_size:-?} peak_rss_mb=${rss:-?} result=$result"
done
exit $failed

#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang and runs each for a bounded time
# (default 30 seconds) from its committed seed corpus, as many at once as there are cores.
# A finding (crash, sanitizer report, failed property, time-out) fails the run; its input is kept
# in <build>/findings/ and belongs in tests/fuzz/regressions/<target>/ once mended.
#   tools/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
buildDir=${LUMIVANE_FUZZ_BUILD_DIR:-build-fuzz}
jobs=$(nproc)
targets=(profile_read hex_decode parse_port command_line display_input mirror draw)

CC=${FUZZ_CC:-clang-14} CXX=${FUZZ_CXX:-clang++-14} cmake -S . -B "$buildDir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLUMIVANE_FUZZ=ON -DLUMIVANE_TESTS=OFF -DLUMIVANE_BENCH=OFF >/dev/null
cmake --build "$buildDir" -j "$jobs" --target "${targets[@]/#/fuzz_}"

findings="$buildDir/findings"
rm -rf "$buildDir/fuzz-work" "$findings"
mkdir -p "$findings"

runTarget() {
    local target=$1
    local work="$buildDir/fuzz-work/$target"
    mkdir -p "$work"
    # New inputs go to the scratch folder; the committed corpus is only read.
    if "$buildDir/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$findings/$target-" "$work" "tests/fuzz/corpus/$target" \
        >"$buildDir/fuzz-work/$target.log" 2>&1; then
        echo "fuzz $target: $(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$buildDir/fuzz-work/$target.log" |
            grep -Eo '[0-9]+$') runs in ${seconds} s, no finding"
    else
        echo "fuzz $target: FINDING" >&2
        grep -v '^#' "$buildDir/fuzz-work/$target.log" | tail -n 60 >&2
        return 1
    fi
}

failed=0
running=0
for target in "${targets[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
        wait -n || failed=1
        running=$((running - 1))
    fi
    runTarget "$target" &
    running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
done

if [ "$failed" != 0 ]; then
    echo "fuzz: findings kept in $findings:" >&2
    ls -l "$findings" >&2
    exit 1
fi
echo "fuzz: ${#targets[@]} targets, ${seconds} s each, no finding"

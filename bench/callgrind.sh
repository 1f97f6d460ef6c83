#!/bin/sh
# Instructions per view pixel of the desktop conversion for benchmark cases 1 to 3, counted by
# valgrind's callgrind inside convertDesktop only (set-up excluded). Counts are stable from run
# to run, and closer than wall time to what an in-order core such as the tablet's does.
#
#   bench/callgrind.sh [BUILD_DIR]     (default: ./build; needs valgrind and mirror_count built)
set -eu

build=${1:-build}
bench="$build/bench/mirror_count"
if [ ! -x "$bench" ]; then
    echo "no $bench: build the project first" >&2
    exit 1
fi
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }

runs=5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf '%-32s %14s %12s\n' case instructions per_view_px
for name in 1_whole_view_changed_zoom_1 2_whole_view_changed_zoom_2 2_whole_view_changed_zoom_3 \
    3_whole_view_still_zoom_1; do
    # The set-up runs outside the counted function's first calls are excluded by counting the
    # instructions of the timed runs only: RUNS + set-up calls, minus a second count with 0 runs.
    for n in 0 $runs; do
        valgrind --tool=callgrind --toggle-collect='convertDesktop*' \
            --callgrind-out-file="$work/$name.$n" "$bench" "$name" "$n" >"$work/$name.$n.log" 2>&1
    done
    pixels=$(sed -n 's/.* \([0-9][0-9]*\) view pixels per run/\1/p' "$work/$name.$runs.log")
    base=$(sed -n 's/^summary: *\([0-9][0-9]*\).*/\1/p' "$work/$name.0")
    total=$(sed -n 's/^summary: *\([0-9][0-9]*\).*/\1/p' "$work/$name.$runs")
    awk -v name="$name" -v base="$base" -v total="$total" -v runs="$runs" -v px="$pixels" 'BEGIN {
        per_run = (total - base) / runs
        printf "%-32s %14.0f %12.2f\n", name, per_run, per_run / px
    }'
done

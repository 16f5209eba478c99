#!/usr/bin/env bash
# Runs every micro-benchmark of a build with repetitions and prints the
# aggregates (mean, median, stddev, cv) of each, one benchmark after another.
#
#   bench/micro.sh BUILD_DIR [FILTER]
#
# FILTER is passed to --benchmark_filter (default: all).
set -euo pipefail
BUILD=${1:?usage: bench/micro.sh BUILD_DIR [FILTER]}
FILTER=${2:-.}
REPS=${MICRO_REPETITIONS:-5}
status=0
for bench in "$BUILD"/bin/bench_*; do
	[ -x "$bench" ] || continue
	echo "=== $(basename "$bench")"
	"$bench" --benchmark_filter="$FILTER" --benchmark_repetitions="$REPS" \
		--benchmark_report_aggregates_only=true || status=1
done
exit $status

#!/usr/bin/env bash
# Runs every micro-benchmark of a build with repetitions and prints the
# aggregates (mean, median, stddev, cv) of each, one benchmark after another.
#
#   bench/micro.sh BUILD_DIR [FILTER]
#
# FILTER is passed to --benchmark_filter (default: all); MICRO_REPETITIONS
# sets the repetitions (default 5), MICRO_REVISION the revision named in
# the output (default: from git).
set -euo pipefail
BUILD=${1:?usage: bench/micro.sh BUILD_DIR [FILTER]}
FILTER=${2:-.}
REPS=${MICRO_REPETITIONS:-5}
[ -d "$BUILD/bin" ] || { echo "micro: no $BUILD/bin (build first)" >&2; exit 1; }
HERE=$(cd "$(dirname "$0")" && pwd)
# The revision of the sources the build came from ($MICRO_REVISION overrides it).
SRC=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$BUILD/CMakeCache.txt" 2>/dev/null || true)
REV=${MICRO_REVISION:-$(git -C "${SRC:-$HERE/..}" rev-parse --short HEAD 2>/dev/null || echo unknown)}
if [ -z "${MICRO_REVISION:-}" ] && [ "$REV" != unknown ] && [ -n "$(git -C "${SRC:-$HERE/..}" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
	REV+=" with uncommitted changes"
fi
echo "micro: revision $REV, $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), $REPS repetitions"
status=0
found=0
for bench in "$BUILD"/bin/bench_*; do
	[ -x "$bench" ] || continue
	found=1
	echo "=== $(basename "$bench")"
	"$bench" --benchmark_filter="$FILTER" --benchmark_repetitions="$REPS" \
		--benchmark_report_aggregates_only=true || status=1
done
[ "$found" = 1 ] || { echo "micro: no bench_* programs in $BUILD/bin" >&2; exit 1; }
exit $status

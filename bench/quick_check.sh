#!/usr/bin/env bash
# The SQLite store's quick check on a large store: the time of one check,
# and the commit rate with the check off and with checks back to back,
# side by side in one run (bench/bench_quick_check.cpp says what each
# figure is).
#
#   bench/quick_check.sh [BUILD_DIR] [STORE_MB] [STORE_FILE]
#
# The store is made once (about 1.5 million entries for 1024 MB, some
# seconds) and kept when STORE_FILE is given, so a second run starts at
# once; else it goes into a fresh folder that is removed afterwards. Each
# commit-rate run works on a copy of it beside it (as much room again).
set -euo pipefail
build=${1:-build}
store_mb=${2:-1024}
store=${3:-}
work=""
if [ -z "$store" ]; then
	work=$(mktemp -d)
	trap 'rm -rf "$work"' EXIT
	store=$work/audit.db
fi
cmake --build "$build" --target bench_quick_check >/dev/null
ZELQ_BENCH_STORE=$store ZELQ_BENCH_STORE_MB=$store_mb "$build/bin/bench_quick_check" \
	--benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
ls -l "$store"

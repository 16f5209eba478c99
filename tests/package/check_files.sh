#!/usr/bin/env bash
# Checks of the files an operator installs, each with the tool made for it;
# skipped (status 77) with a message where that tool is missing.
#   check_files.sh SOURCE_DIR BUILD_DIR unit|man|logrotate|rules|dashboard
set -euo pipefail
source_dir=$1
build_dir=$2
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null || skip "$1 is missing"; }
# Every zelq_ metric a file names is one the program exports: a family
# /metrics writes itself, or one of a counter a module registers
# (zelq_sensor_NAME_total for a counter, zelq_sensor_NAME for a gauge).
module_counter() {
	local name=$1 stem kind=GAUGE
	[[ $name == zelq_sensor_* ]] || return 1
	stem=${name#zelq_sensor_}
	if [[ $stem == *_total ]]; then stem=${stem%_total} kind=COUNTER; fi
	grep -h -A2 "\.name = \"$stem\"" "$source_dir"/modules/*/*.cpp | grep -q "ZELQ_COUNTER_KIND_$kind" && return 0
	# A family of label values, which the module's labelled() registers as counters.
	[ "$kind" = COUNTER ] && grep -q "labelled(\"$stem\"" "$source_dir"/modules/*/*.cpp
}
exported_only() {
	local name
	for name in $(grep -o 'zelq_[a-z_]*' "$1" | sort -u); do
		grep -q "\"$name\"" "$source_dir"/host/http_metrics*.cpp || module_counter "$name" ||
			fail "$1 names $name, which /metrics does not export"
	done
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case $3 in
unit)
	# As installed, but naming the programs of this build (verify checks
	# that they exist).
	need systemd-analyze
	sed "s|/usr/bin/zelq|$build_dir/bin/zelq|g" "$source_dir/packaging/zelq.service" >"$work/zelq.service"
	# Its Documentation= pages are looked up with man: the sources stand in.
	mkdir -p "$work/man/man5" "$work/man/man8"
	ln -s "$source_dir/man/zelq.8" "$work/man/man8/zelq.8"
	ln -s "$source_dir/man/zelq.conf.5" "$work/man/man5/zelq.conf.5"
	out=$(MANPATH="$work/man" SYSTEMD_LOG_LEVEL=warning systemd-analyze verify "$work/zelq.service" 2>&1) || fail "$out"
	# Lines about other units on this machine are not ours to judge.
	if grep "zelq.service" <<<"$out"; then fail "systemd-analyze verify complains"; fi
	for key in Type=notify User=zelq ProtectSystem=strict ProtectHome=yes PrivateTmp=yes NoNewPrivileges=yes \
		StateDirectory=zelq RuntimeDirectory=zelq RuntimeDirectoryMode=0700 ReadWritePaths=-/var/log/zelq \
		Restart=on-failure WatchdogSec= "ExecStartPre=/usr/bin/zelq --check-config" "ExecReload=/bin/kill -HUP"; do
		grep -q "^$key" "$source_dir/packaging/zelq.service" || fail "the unit lacks $key"
	done
	# The unit's exposure as systemd scores it: at most 2.0 of 10.
	score=$(systemd-analyze security --offline=true "$work/zelq.service" 2>/dev/null |
		sed -n 's/.*Overall exposure level for zelq.service: \([0-9.]*\).*/\1/p')
	[ -n "$score" ] || fail "systemd-analyze security gave no score"
	awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "the unit's exposure is $score, above 2.0"
	;;
man)
	need man
	for page in "$source_dir"/man/*.[0-9]; do
		MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$page" >"$work/page" 2>"$work/warnings" || fail "man failed on $page"
		[ ! -s "$work/warnings" ] || fail "$page: $(cat "$work/warnings")"
		grep -q NAME "$work/page" || fail "$page renders empty"
	done
	;;
logrotate)
	need logrotate
	# The package makes the zelq user; before it is installed, root stands in.
	conf="$source_dir/packaging/zelq.logrotate"
	if ! getent passwd zelq >/dev/null; then
		sed 's/ zelq adm$/ root adm/' "$conf" >"$work/zelq.logrotate"
		conf="$work/zelq.logrotate"
	fi
	out=$(logrotate --debug --state "$work/state" "$conf" 2>&1) || fail "$out"
	if grep -qi "error" <<<"$out"; then fail "$out"; fi
	grep -q 'kill-whom=main --signal=HUP zelq.service' "$source_dir/packaging/zelq.logrotate" ||
		fail "postrotate does not send SIGHUP"
	;;
rules)
	need promtool
	promtool check rules "$source_dir/examples/prometheus/zelq-alerts.yml"
	# Series for which each alert must fire, and must not.
	(cd "$source_dir/examples/prometheus" && promtool test rules zelq-alerts.test.yml)
	exported_only "$source_dir/examples/prometheus/zelq-alerts.yml"
	;;
dashboard)
	need python3
	python3 -m json.tool "$source_dir/examples/prometheus/zelq-dashboard.json" >/dev/null || fail "not JSON"
	exported_only "$source_dir/examples/prometheus/zelq-dashboard.json"
	;;
*)
	fail "unknown check $3"
	;;
esac

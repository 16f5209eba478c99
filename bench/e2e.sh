#!/usr/bin/env bash
# End-to-end throughput and loss on loopback: zelq (datagram to stored row)
# against the bare receive-and-parse loop (bench/baseline_receiver.cpp), four
# sensors against one, one sensor with the HTTP listener idle, with an open
# status page, and under heavy polling, and one sensor's fixed load stored in
# PostgreSQL against the same load stored in SQLite; side by side in one run.
#
#   bench/e2e.sh BUILD_DIR
#
# Environment (all optional):
#   E2E_RUNS          repetitions of everything                    (default 1)
#   E2E_PARTS         parts to run (default "baseline zelq http four burst pg";
#                     http and four start from the zelq result of the same run,
#                     so they run the zelq part too)
#   E2E_HTTP          http variants (default "page idle heavy")
#   E2E_STEP_SECONDS  whole seconds of sending per full step             (6)
#   E2E_PROBE_SECONDS the same for the probes that bracket the limit   (1)
#   E2E_COUNT         at most this many events per sender and step (1000000)
#   E2E_START         first offered rate per second of a search    (20000)
#   E2E_REFINE        bisection steps after bracketing the limit       (3)
#   E2E_RESOLUTION    stop bisecting once the bracket is this narrow (0.03)
#   E2E_MAX_RATE      above this the sender's maximum is tried    (200000)
#   E2E_PAGE_INTERVAL seconds between status page refreshes            (3)
#   E2E_HEAVY_INTERVAL seconds between heavy polling rounds (0: no pause)
#   E2E_BURST         events in each receive-buffer burst           (5000)
#   E2E_UIDS          distinct uids cot-send cycles                  (1000)
#   E2E_PG_RATE       the store part: events/s offered to one sensor (100000)
#   E2E_PG_SECONDS    the store part: seconds of sending           (15)
#   E2E_PG_GENERAL    the store part: more [general] lines for the PostgreSQL
#                     runs, separated by ';' ("audit_pg_connections = 2")
#   E2E_REVISION      the revision to name in the output (default: from git)
#   E2E_QUICK=1       one short run (a smoke test of the script)
#
# Every step prints: offered and achieved rate, sent, kernel drops (the
# socket's drops column in /proc/net/udp), delivered (sent - drops), stored
# (rows, or datagrams parsed by the baseline), loss inside the program
# (delivered - stored) and CPU microseconds per stored event (utime+stime of
# the whole process from /proc/PID/stat, HTTP threads included). A step is
# loss-free when stored = sent. Short probes climb from E2E_START by 1.5x to
# bracket the limit; full steps then go down from there and bisect (see
# search below). The http variants start from the bracket the plain zelq
# search ended in, right after it, so they are judged at the same resolution. The summary at the end gives each
# part's highest loss-free rate and the goal ratios.
set -euo pipefail

BUILD=${1:?usage: bench/e2e.sh BUILD_DIR}
[ -d "$BUILD" ] || { echo "e2e: no build folder '$BUILD'" >&2; exit 1; }
BUILD=$(cd "$BUILD" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
ZELQ=$BUILD/bin/zelq
SEND=$BUILD/bin/cot-send
BASE=$BUILD/bin/baseline-receiver
MODDIR=$BUILD/modules
POLLER=$HERE/status_poller.py
SAMPLER=$HERE/commit_sampler.py

RUNS=${E2E_RUNS:-1}
PARTS=" ${E2E_PARTS:-baseline zelq http four burst pg} "
HTTP_VARIANTS=${E2E_HTTP:-page idle heavy}
STEP_SECONDS=${E2E_STEP_SECONDS:-6}
PROBE_SECONDS=${E2E_PROBE_SECONDS:-1}
COUNT=${E2E_COUNT:-1000000}
START=${E2E_START:-20000}
REFINE=${E2E_REFINE:-3}
RESOLUTION=${E2E_RESOLUTION:-0.03}
MAX_RATE=${E2E_MAX_RATE:-200000}
MIN_RATE=1000
PAGE_INTERVAL=${E2E_PAGE_INTERVAL:-3}
HEAVY_INTERVAL=${E2E_HEAVY_INTERVAL:-0}
BURST=${E2E_BURST:-5000}
UIDS=${E2E_UIDS:-1000}
PG_RATE=${E2E_PG_RATE:-100000}
PG_SECONDS=${E2E_PG_SECONDS:-15}
PG_GENERAL=${E2E_PG_GENERAL:-}
if [ "${E2E_QUICK:-0}" = 1 ]; then
	RUNS=1 STEP_SECONDS=1 PROBE_SECONDS=1 COUNT=20000 REFINE=1 BURST=2000 PG_SECONDS=2
fi
# The sensor asks for this much itself, after the bind; the baseline is given the same.
SENSOR_RCVBUF=4194304
TICK=$(getconf CLK_TCK)

for exe in "$ZELQ" "$SEND" "$BASE"; do
	[ -x "$exe" ] || { echo "e2e: $exe is missing (build first)" >&2; exit 1; }
done
[ -f "$MODDIR/mod_sensor_cot.so" ] || { echo "e2e: $MODDIR/mod_sensor_cot.so is missing (build first)" >&2; exit 1; }
for tool in python3 sqlite3 awk getconf; do
	command -v "$tool" >/dev/null || { echo "e2e: '$tool' is missing" >&2; exit 1; }
done
for script in "$POLLER" "$SAMPLER"; do
	[ -f "$script" ] || { echo "e2e: $script is missing" >&2; exit 1; }
done

part() { [[ "$PARTS" == *" $1 "* ]]; }
if part http || part four; then PARTS+="zelq "; fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zelq-e2e.XXXXXX")
declare -A LIVE=()  # children not yet waited for: only these are ever signalled
started() { LIVE[$1]=1; }
reaped() { unset "LIVE[$1]"; }
cleanup() {
	local pid
	for pid in "${!LIVE[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
	for pid in "${!LIVE[@]}"; do wait "$pid" 2>/dev/null || true; done
	pg_down
	rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

die() { echo "e2e: $*" >&2; exit 1; }

# --- measuring helpers -------------------------------------------------------

# free_udp_ports N: N UDP ports free on every address, held together while chosen.
free_udp_ports() {
	python3 - "$1" <<'EOF'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
}

# udp_port_stat PORT: "rx_queue_bytes drops" summed over IPv4 sockets bound to PORT,
# or nothing when no socket holds it.
udp_port_stat() {
	awk -v port="$(printf '%04X' "$1")" '
		function hex(t,   i, v) { for (i = 1; i <= length(t); i++) v = v * 16 + index("0123456789ABCDEF", toupper(substr(t, i, 1))) - 1; return v }
		NR > 1 { split($2, a, ":"); if (a[2] == port) { split($5, q, ":"); rx += hex(q[2]); dr += $13; n++ } }
		END { if (n) print rx, dr }' /proc/net/udp
}

port_is_bound() { [ -n "$(udp_port_stat "$1")" ]; }

port_drops() { local s; s=$(udp_port_stat "$1"); echo "${s#* }"; }

queues_empty() {
	local port s
	for port in "$@"; do
		s=$(udp_port_stat "$port")
		[ -n "$s" ] && [ "${s%% *}" = 0 ] || return 1
	done
}

# socket_rcvbuf PORT: the receive buffer the kernel gave the socket on PORT ("?" without ss).
socket_rcvbuf() {
	local rb=
	command -v ss >/dev/null && rb=$(ss -uanm "sport = :$1" 2>/dev/null | grep -oE 'rb[0-9]+' | head -1 | tr -d rb)
	echo "${rb:-?}"
}

# cpu_ticks PID: utime+stime of the whole process, in clock ticks.
cpu_ticks() {
	local stat
	stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
	stat=${stat##*) }
	awk '{ print $12 + $13 }' <<<"$stat"
}

# thread_ticks PID: "tid ticks comm syscall waited_ns" for each thread;
# syscall is what the thread is blocked in now (x86-64 numbers named), which
# tells the sensor loops (poll) from the audit writer (futex) once the load
# is over; waited_ns is its time runnable but not running (schedstat).
thread_ticks() {
	local t stat call comm rest waited
	for t in /proc/"$1"/task/*; do
		{ read -r stat <"$t/stat" && read -r call _ <"$t/syscall"; } 2>/dev/null || continue
		read -r _ waited _ <"$t/schedstat" 2>/dev/null || waited=0
		comm=${stat#*(} comm=${comm%%)*} rest=${stat##*) }
		case $call in 7) call=poll ;; 202) call=futex ;; 232) call=epoll_wait ;; 271) call=ppoll ;; 281) call=epoll_pwait ;; esac
		awk -v tid="${t##*/}" -v comm="$comm" -v call="$call" -v w="$waited" '{ print tid, $12 + $13, comm, call, w }' <<<"$rest"
	done
}

# thread_note BEFORE AFTER EVENTS: CPU per event of each thread that used any,
# as "#N comm/syscall us", threads numbered in the order they were created,
# and "(waited M ms)": how long it was runnable but off a CPU in the step.
thread_note() {
	awk -v n="$3" -v hz="$TICK" '
		FNR == NR { t0[$1] = $2; w0[$1] = $5; next }
		{ tid[++k] = $1; d[$1] = $2 - t0[$1]; w[$1] = ($5 - w0[$1]) / 1e6; what[$1] = $3 "/" $4 }
		END {
			for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (tid[j] + 0 < tid[i] + 0) { x = tid[i]; tid[i] = tid[j]; tid[j] = x }
			for (i = 1; i <= k; i++) if (d[tid[i]] > 0 && n) { printf "%s#%d %s %.1f (waited %d ms)", sep, i, what[tid[i]], d[tid[i]] * 1e6 / hz / n, w[tid[i]]; sep = ", " }
		}' "$1" "$2"
}

# waited_ns PID: how long the process's threads were runnable but off a CPU, in all (ns).
waited_ns() {
	local t waited total=0
	for t in /proc/"$1"/task/*; do
		read -r _ waited _ <"$t/schedstat" 2>/dev/null || continue
		total=$((total + waited))
	done
	echo "$total"
}

cpu_us_per() {  # TICKS EVENTS
	awk -v t="$1" -v n="$2" -v hz="$TICK" 'BEGIN { printf "%.2f", n ? t * 1e6 / hz / n : 0 }'
}

# snmp_udp FIELD: a counter of the Udp line in /proc/net/snmp (machine-wide).
snmp_udp() {
	awk -v f="$1" '/^Udp:/ { if (!h) { for (i = 1; i <= NF; i++) col[$i] = i; h = 1 } else print $col[f] }' /proc/net/snmp
}

# wait_for COMMAND...: until it succeeds, for at most E2E_WAIT seconds (default 10).
wait_for() {
	local deadline=$(( $(date +%s) + ${E2E_WAIT:-10} ))
	until "$@"; do
		[ "$(date +%s)" -lt "$deadline" ] || return 1
		sleep 0.05
	done
}

# wait_idle PID: until the process stops using CPU (its own queues are drained).
wait_idle() {
	local last now i
	last=$(cpu_ticks "$1")
	for i in $(seq 1 50); do
		sleep 0.2
		now=$(cpu_ticks "$1")
		[ "$now" = "$last" ] && return 0
		last=$now
	done
	return 1
}

step_count() {  # RATE: events for one sender at that offered rate (0: the sender's maximum)
	local n=$(( ($1 > 0 ? $1 : MAX_RATE) * STEP_SECONDS ))
	echo $(( n < COUNT ? n : COUNT ))
}

# send_load RATE PORT...: one cot-send per port, all at once. Sets SENT and
# RATE_SUM (achieved, summed over senders) and RATE_PER (per sender).
send_load() {
	local rate=$1 port i=0 n
	shift
	local pids=()
	for port in "$@"; do
		"$SEND" --host 127.0.0.1 --port "$port" --count "$(step_count "$rate")" --rate "$rate" --uids "$UIDS" \
			--uid "e2e-$i" >"$WORK/send.$i" 2>&1 &
		pids+=($!)
		started $!
		i=$((i + 1))
	done
	SENT=0 RATE_SUM=0
	for i in "${!pids[@]}"; do
		wait "${pids[$i]}" || { reaped "${pids[$i]}"; echo "e2e: cot-send failed:" >&2; cat "$WORK/send.$i" >&2; exit 1; }
		reaped "${pids[$i]}"
		# "sent N events in S s (R/s)"
		n='' rate=''
		read -r n rate < <(sed -nE 's/^sent ([0-9]+) events in [0-9.]+ s \(([0-9]+)\/s\).*/\1 \2/p' "$WORK/send.$i") || true
		[ -n "${rate:-}" ] || die "cannot read cot-send's summary: $(cat "$WORK/send.$i")"
		SENT=$((SENT + n)) RATE_SUM=$((RATE_SUM + rate))
	done
	RATE_PER=$((RATE_SUM / ${#pids[@]}))
}

# --- one step against each receiver --------------------------------------------
# Each sets SENT RATE_SUM RATE_PER DROPS STORED INSIDE_LOSS CPU_US NOTE.

baseline_step() {  # RCVBUF RATE (RCVBUF 0: the system's default)
	local rcvbuf=$1 rate=$2 out=$WORK/base.out pid port
	"$BASE" --port 0 --rcvbuf "$rcvbuf" >"$out" 2>"$WORK/base.err" &
	pid=$!
	started $pid
	wait_for grep -q '^port ' "$out" || die "baseline-receiver did not start: $(cat "$WORK/base.err")"
	port=$(awk '/^port / { print $2 }' "$out")
	local cpu0 drops0 cpu1 drops1 received
	local waited0 waited1
	cpu0=$(cpu_ticks "$pid") drops0=$(port_drops "$port") waited0=$(waited_ns "$pid")
	send_load "$rate" "$port"
	wait_for queues_empty "$port" || true
	wait_idle "$pid" || true
	cpu1=$(cpu_ticks "$pid") drops1=$(port_drops "$port") waited1=$(waited_ns "$pid")
	kill -TERM "$pid"
	wait "$pid" || true
	reaped $pid
	received=$(awk '/^received / { print $2 }' "$out")
	STORED=$(awk '/^received / { print $4 }' "$out")
	[ -n "$STORED" ] || die "baseline-receiver gave no summary: $(cat "$WORK/base.err")"
	DROPS=$((drops1 - drops0))
	INSIDE_LOSS=$((SENT - DROPS - received))
	CPU_US=$(cpu_us_per $((cpu1 - cpu0)) "$STORED")
	NOTE="rcvbuf $(awk '/^port / { print $4 }' "$out"), waited $(( (waited1 - waited0) / 1000000 )) ms"
}

# write_config DIR HTTP PORT...: the store is AUDIT_DB (default DIR/audit.db),
# with the [general] lines in GENERAL_EXTRA (separated by ';') added.
write_config() {  # DIR HTTP PORT...
	local dir=$1 http=$2 i=1 port line
	local -a extra
	shift 2
	{
		echo "[general]"
		echo "module_dir = $MODDIR"
		echo "modules = mod_sensor_cot"
		echo "audit_db = ${AUDIT_DB:-$dir/audit.db}"
		echo "control_socket = $dir/run/zelq.ctl"
		echo "debug = 0"
		[ "$http" = none ] || echo "http_listen = 0"
		IFS=';' read -r -a extra <<<"${GENERAL_EXTRA:-}"
		for line in "${extra[@]}"; do echo "$line"; done
		for port in "$@"; do
			echo
			echo "[sensor$i]"
			echo "interface = CoT"
			echo "id = $(printf '%x' $((0xe2e0 + i)))"
			echo "UDP_LISTEN_PORT = $port"
			i=$((i + 1))
		done
	} >"$dir/zelq.conf"
}

http_port() {  # LOG: the port zelq's HTTP listener reported, or nothing yet
	sed -nE 's/.*HTTP status listening on port ([0-9]+).*/\1/p' "$1" | head -1
}

# zelq_step NSENSORS HTTP RATE. HTTP: none (no listener), idle (listener, no
# client), page (an open status page) or heavy (a client polling flat out).
zelq_step() {
	local n=$1 http=$2 rate=$3 dir pid ports port poller='' hport
	dir=$(mktemp -d "$WORK/zelq.XXXXXX")
	ports=$(free_udp_ports "$n")
	# shellcheck disable=SC2086
	write_config "$dir" "$http" $ports
	"$ZELQ" -c "$dir/zelq.conf" </dev/null >"$dir/out" 2>"$dir/log" &
	pid=$!
	started $pid
	for port in $ports; do
		wait_for port_is_bound "$port" || die "zelq did not bind $port: $(tail -20 "$dir/log")"
	done
	NOTE="rcvbuf $(socket_rcvbuf "${ports%% *}")"
	if [ "$http" != none ]; then
		wait_for grep -q 'HTTP status listening' "$dir/log" || die "zelq did not start its HTTP listener: $(tail -20 "$dir/log")"
		hport=$(http_port "$dir/log")
		if [ "$http" != idle ]; then
			local interval=$PAGE_INTERVAL
			[ "$http" = heavy ] && interval=$HEAVY_INTERVAL
			python3 "$POLLER" --port "$hport" --mode "$http" --interval "$interval" >"$dir/poll" 2>"$dir/poll.err" &
			poller=$!
			started $poller
			wait_for grep -q '^ready' "$dir/poll" || die "the $http poller got no answer: $(cat "$dir/poll.err")"
		fi
	fi
	local cpu0 drops0=0 cpu1 drops1=0
	cpu0=$(cpu_ticks "$pid")
	thread_ticks "$pid" >"$dir/threads0"
	for port in $ports; do drops0=$((drops0 + $(port_drops "$port"))); done
	# shellcheck disable=SC2086
	send_load "$rate" $ports
	# shellcheck disable=SC2086
	wait_for queues_empty $ports || true
	if [ -n "$poller" ]; then
		# the poller stops once the datagrams are in: it would keep zelq from going idle
		kill -TERM "$poller"
		wait "$poller" || true
		reaped $poller
		NOTE+=", http $(awk '/^requests/ { printf "%d req in %s s, %d errors", $2, $8, $4 }' "$dir/poll")"
	fi
	wait_idle "$pid" || true
	cpu1=$(cpu_ticks "$pid")
	thread_ticks "$pid" >"$dir/threads1"
	for port in $ports; do drops1=$((drops1 + $(port_drops "$port"))); done
	kill -TERM "$pid"
	local status=0
	wait "$pid" || status=$?
	reaped $pid
	[ "$status" = 0 ] || { echo "e2e: zelq exited with $status" >&2; tail -20 "$dir/log" >&2; }
	STORED=$(sqlite3 "$dir/audit.db" 'SELECT count(*) FROM audit_entry')
	DROPS=$((drops1 - drops0))
	INSIDE_LOSS=$((SENT - DROPS - STORED))
	# the audit log's own count at stop must match the rows
	local stop_line
	stop_line=$(grep -oE 'Audit log stopped: [0-9]+ entries pushed, [0-9]+ stored' "$dir/log" | tail -1)
	PUSHED='' COMMITTED=''
	read -r PUSHED COMMITTED < <(grep -oE '[0-9]+' <<<"$stop_line" | tr '\n' ' ') || true
	if [ "${PUSHED:-x}" != "$STORED" ] || [ "${COMMITTED:-x}" != "$STORED" ]; then
		NOTE+=", AT STOP: '${stop_line:-no stop line}' against $STORED rows"
		STOP_MISMATCH=$((STOP_MISMATCH + 1))
	fi
	CPU_US=$(cpu_us_per $((cpu1 - cpu0)) "$STORED")
	NOTE+="; us/event by thread: $(thread_note "$dir/threads0" "$dir/threads1" "$STORED")"
	rm -rf "$dir"
}

print_step() {  # LABEL OFFERED
	printf '%-12s offered %7s achieved %7s sent %7d drops %6d delivered %7d stored %7d inside-loss %3d cpu/event %6s us  (%s)\n' \
		"$1" "$([ "$2" = 0 ] && echo max || echo "$2")" "$RATE_SUM" "$SENT" "$DROPS" $((SENT - DROPS)) \
		"$STORED" "$INSIDE_LOSS" "$CPU_US" "$NOTE"
}

# --- searching for the highest loss-free rate ------------------------------------

# try_rate RATE STEP...: one step at offered RATE per sender; success when
# loss-free. Keeps the part's largest inside loss and, unless probing, BEST
# (achieved, all senders) with its CPU per event and note.
try_rate() {
	local rate=$1
	shift
	"$@" "$rate"
	print_step "$LABEL$([ "$PROBING" = 1 ] && echo ' probe')" "$rate"
	[ "$INSIDE_LOSS" -le "$PART_INSIDE" ] || PART_INSIDE=$INSIDE_LOSS
	[ "$STORED" -eq "$SENT" ] && [ "$DROPS" -eq 0 ] || return 1
	if [ "$PROBING" = 0 ] && [ "$RATE_SUM" -gt "$BEST" ]; then BEST=$RATE_SUM BEST_CPU=$CPU_US BEST_NOTE=$NOTE; fi
}
PROBING=0

# A single lossy step on a shared machine may be noise: try it once more.
try_confirmed() { try_rate "$@" || try_rate "$@"; }

# probe FIRST STEP...: short steps from FIRST, down by 1.5x until one keeps
# up, then up by 1.5x until one loses. Sets PROBE_GOOD and PROBE_BAD (0: none
# lost, not even at the sender's maximum).
probe() {
	local rate=$1 good=0 bad=0 step_seconds=$STEP_SECONDS
	shift
	STEP_SECONDS=$PROBE_SECONDS PROBING=1
	until try_rate "$rate" "$@"; do
		bad=$rate rate=$((rate * 2 / 3))
		[ "$rate" -ge "$MIN_RATE" ] || break
	done
	[ "$rate" -lt "$MIN_RATE" ] || good=$rate
	while [ "$good" -gt 0 ] && [ "$bad" -eq 0 ]; do
		rate=$((good * 3 / 2))
		if [ "$rate" -gt "$MAX_RATE" ]; then
			# beyond the ladder: the sender's maximum decides
			if try_rate 0 "$@"; then good=$RATE_PER; break; fi
			bad=$(( RATE_PER > good ? RATE_PER : rate ))
		elif try_rate "$rate" "$@"; then
			good=$rate
		else
			bad=$rate
		fi
	done
	STEP_SECONDS=$step_seconds PROBING=0
	PROBE_GOOD=$good PROBE_BAD=$bad
}

# search LABEL FIRST LOSSY STEP...: the highest loss-free offered rate per
# sender, in full steps. A short step hides a deficit in the buffers (the
# socket's and the audit queue's), so without LOSSY (0) probes bracket the
# limit first and the full steps start at the highest probe rate that kept
# up; with LOSSY, a rate known to lose, they start at FIRST. They go down by
# 15 % until a step is loss-free (the first one is tried twice), then bisect
# towards the lowest lossy rate. Sets BEST, BEST_CPU, BEST_NOTE, PART_INSIDE
# and GOOD/BAD, the final bracket of offered rates per sender.
search() {
	LABEL=$1
	local rate=$2 bad=$3 good i
	shift 3
	BEST=0 BEST_CPU=- BEST_NOTE='' PART_INSIDE=0
	if [ "$bad" -eq 0 ]; then
		probe "$rate" "$@"
		rate=$(( PROBE_GOOD > 0 ? PROBE_GOOD : MIN_RATE )) bad=$PROBE_BAD
	fi
	if ! try_confirmed "$rate" "$@"; then
		bad=$rate rate=$((rate * 17 / 20))
		until [ "$rate" -lt "$MIN_RATE" ] || try_rate "$rate" "$@"; do
			bad=$rate rate=$((rate * 17 / 20))
		done
		[ "$rate" -ge "$MIN_RATE" ] || { GOOD=0 BAD=$bad; return 0; }
	fi
	good=$rate
	for ((i = 0; i < REFINE; i++)); do
		[ "$bad" -gt 0 ] && awk -v g="$good" -v b="$bad" -v r="$RESOLUTION" 'BEGIN { exit !(b > g * (1 + r)) }' || break
		rate=$(( (good + bad) / 2 ))
		if try_rate "$rate" "$@"; then good=$rate; else bad=$rate; fi
	done
	GOOD=$good BAD=$bad
}

burst() {  # LABEL STEP...: one burst of E2E_BURST events at the sender's maximum
	local label=$1 saved=$COUNT
	shift
	COUNT=$BURST
	"$@" 0
	COUNT=$saved
	print_step "$label" 0
	BURST_LOSS=$(awk -v d="$DROPS" -v s="$SENT" 'BEGIN { printf "%.4f", s ? d / s : 0 }')
}

# --- one sensor's fixed load, stored in SQLite and in PostgreSQL ---------------------

# A throw-away PostgreSQL server with default settings, listening only on a
# UNIX socket in its own folder (as root, run as `nobody`, as the tests do).
PG_DIR='' PG_BIN='' PG_AS=()
pg_bindir() {
	local d
	for d in "$(pg_config --bindir 2>/dev/null || true)" $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -rV); do
		[ -n "$d" ] && [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ] && { echo "$d"; return 0; }
	done
	return 1
}
pg_up() {
	PG_BIN=$(pg_bindir) || return 1
	PG_DIR=$(mktemp -d /tmp/zelq-e2e-pg.XXXXXX)
	if [ "$(id -u)" = 0 ]; then
		chown nobody: "$PG_DIR"
		PG_AS=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
	fi
	(cd "$PG_DIR" && "${PG_AS[@]}" "$PG_BIN/initdb" -D "$PG_DIR/data" -U zelq --auth=trust -E UTF8 --locale=C -N \
		>"$PG_DIR/initdb.log" 2>&1) || { cat "$PG_DIR/initdb.log" >&2; return 1; }
	(cd "$PG_DIR" && "${PG_AS[@]}" "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/server.log" -w -t 60 \
		-o "-k $PG_DIR -c listen_addresses=" start >/dev/null) || { tail "$PG_DIR/server.log" >&2; return 1; }
}
pg_down() {
	[ -n "$PG_DIR" ] || return 0
	(cd "$PG_DIR" && "${PG_AS[@]}" "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -m fast -w stop >/dev/null 2>&1) || true
	rm -rf "$PG_DIR"
	PG_DIR=''
}
pg_sql() {  # DATABASE SQL: the unaligned, tuples-only answer
	"$PG_BIN/psql" -X -A -t -q -v ON_ERROR_STOP=1 -h "$PG_DIR" -U zelq -d "$1" -c "$2"
}

# store_step STORE: one sensor offered PG_RATE events/s for PG_SECONDS, the
# entries stored in STORE (sqlite: a file; pg: a fresh database). Sets SENT
# RATE_SUM DROPS STORED INSIDE_LOSS CPU_US COMMIT_RATE CONNS NOTE. The commit
# rate is what was stored over the time from the first datagram sent to the
# moment /metrics last showed the committed count grow; CONNS the most
# connections the server saw from zelq at once (sampled every 0.2 s).
store_step() {
	local store=$1 dir pid port hport sampler conn_pid t0 line committed first last qmax
	dir=$(mktemp -d "$WORK/store.XXXXXX")
	port=$(free_udp_ports 1)
	local AUDIT_DB='' GENERAL_EXTRA=''
	if [ "$store" = pg ]; then
		STORE_DB=$((STORE_DB + 1))
		pg_sql postgres "CREATE DATABASE e2e_$STORE_DB" >/dev/null
		AUDIT_DB="postgresql://zelq@/e2e_$STORE_DB?host=$PG_DIR" GENERAL_EXTRA=$PG_GENERAL
	fi
	write_config "$dir" idle "$port"
	"$ZELQ" -c "$dir/zelq.conf" </dev/null >"$dir/out" 2>"$dir/log" &
	pid=$!
	started $pid
	wait_for port_is_bound "$port" || die "zelq did not bind $port: $(tail -20 "$dir/log")"
	wait_for grep -q 'HTTP status listening' "$dir/log" || die "zelq did not start its HTTP listener: $(tail -20 "$dir/log")"
	hport=$(http_port "$dir/log")
	python3 "$SAMPLER" --port "$hport" >"$dir/sample" 2>"$dir/sample.err" &
	sampler=$!
	started $sampler
	wait_for grep -q '^ready' "$dir/sample" || die "no answer on /metrics: $(cat "$dir/sample.err")"
	: >"$dir/conns"
	if [ "$store" = pg ]; then
		# one psql on one connection, so the sampling costs the machine little
		while sleep 0.2; do
			echo "SELECT count(*) FROM pg_stat_activity WHERE datname = 'e2e_$STORE_DB' AND application_name = 'zelq';"
		done | "$PG_BIN/psql" -X -A -t -q -h "$PG_DIR" -U zelq -d postgres >>"$dir/conns" 2>/dev/null &
		conn_pid=$!
		started $conn_pid
	fi
	local cpu0 drops0 cpu1 drops1 saved_seconds=$STEP_SECONDS saved_count=$COUNT
	cpu0=$(cpu_ticks "$pid") drops0=$(port_drops "$port")
	STEP_SECONDS=$PG_SECONDS COUNT=$((PG_RATE * PG_SECONDS))
	t0=$(date +%s.%N)
	send_load "$PG_RATE" "$port"
	STEP_SECONDS=$saved_seconds COUNT=$saved_count
	wait_for queues_empty "$port" || true
	wait_idle "$pid" || true
	cpu1=$(cpu_ticks "$pid") drops1=$(port_drops "$port")
	kill -TERM "$sampler"
	wait "$sampler" || true
	reaped $sampler
	if [ "$store" = pg ]; then
		kill -TERM "$conn_pid"
		wait "$conn_pid" 2>/dev/null || true
		reaped $conn_pid
	fi
	kill -TERM "$pid"
	wait "$pid" || echo "e2e: zelq exited with $?: $(tail -5 "$dir/log")" >&2
	reaped $pid
	if [ "$store" = pg ]; then
		STORED=$(pg_sql "e2e_$STORE_DB" 'SELECT count(*) FROM audit_entry')
		pg_sql postgres "DROP DATABASE e2e_$STORE_DB" >/dev/null
	else
		STORED=$(sqlite3 "$dir/audit.db" 'SELECT count(*) FROM audit_entry')
	fi
	line=$(cat "$dir/sample")
	read -r committed first last qmax < <(awk '/^committed/ { print $2, $4, $6, $8 }' <<<"$line")
	DROPS=$((drops1 - drops0))
	INSIDE_LOSS=$((SENT - DROPS - STORED))
	CPU_US=$(cpu_us_per $((cpu1 - cpu0)) "$STORED")
	COMMIT_RATE=$(awk -v n="$committed" -v a="$t0" -v b="$last" 'BEGIN { printf "%.0f", (b > a ? n / (b - a) : 0) }')
	CONNS=$(sort -n "$dir/conns" | tail -1)
	NOTE="commit rate $COMMIT_RATE/s, queue at most $qmax, first commit after $(awk -v a="$t0" -v b="$first" \
		'BEGIN { printf "%.2f", b - a }') s${CONNS:+, at most $CONNS connections}"
	rm -rf "$dir"
}

# One pair of steps, the order alternating between runs, so that neither
# store always meets the machine first.
store_pair() {  # RUN
	local order="sqlite pg" store
	[ $(($1 % 2)) = 1 ] || order="pg sqlite"
	for store in $order; do
		store_step "$store"
		print_step "store-$store" "$PG_RATE"
		STORE_STORED[$store]=$STORED STORE_RATE[$store]=$COMMIT_RATE
	done
}

# --- the run -----------------------------------------------------------------------

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b) printf "%.3f", a / b; else print "-" }'; }

# The revision of the sources the build came from ($E2E_REVISION overrides it).
SRC=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$BUILD/CMakeCache.txt" 2>/dev/null || true)
REV=${E2E_REVISION:-$(git -C "${SRC:-$HERE/..}" rev-parse --short HEAD 2>/dev/null || echo unknown)}
if [ -z "${E2E_REVISION:-}" ] && [ "$REV" != unknown ] && [ -n "$(git -C "${SRC:-$HERE/..}" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
	REV+=" with uncommitted changes"
fi
echo "e2e: revision $REV, $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)," \
	"rmem_default $(cat /proc/sys/net/core/rmem_default), rmem_max $(cat /proc/sys/net/core/rmem_max)," \
	"${STEP_SECONDS} s per step (at most $COUNT events per sender), $RUNS run(s), $UIDS uids"
snmp_rcvbuf0=$(snmp_udp RcvbufErrors) snmp_inerr0=$(snmp_udp InErrors)
STOP_MISMATCH=0
STORE_DB=0
declare -A STORE_STORED=() STORE_RATE=()
if part pg; then
	if pg_up; then
		echo "e2e: PostgreSQL $("$PG_BIN/postgres" --version | awk "{ print \$3 }") with default settings in $PG_DIR," \
			"$PG_RATE events/s for $PG_SECONDS s to one sensor${PG_GENERAL:+, PostgreSQL runs with '$PG_GENERAL'}"
	else
		echo "e2e: no PostgreSQL server could be started here: the pg part is skipped"
		PARTS=${PARTS/ pg / }
	fi
fi

declare -A RES=() CPU=() INSIDE=()  # per key: one value per run, space-separated
declare -A AT_BEST=()  # per key: the note of the last run's best step
record() {  # KEY: the last search's results
	RES[$1]+="$BEST " CPU[$1]+="$BEST_CPU " INSIDE[$1]+="$PART_INSIDE " AT_BEST[$1]=$BEST_NOTE
}
record_value() { RES[$1]+="$2 "; }
last() { local v; read -r -a v <<<"${RES[$1]:-0}"; echo "${v[-1]}"; }

for ((run = 1; run <= RUNS; run++)); do
	echo "--- run $run of $RUNS"
	if part baseline; then
		search baseline "$START" 0 baseline_step "$SENSOR_RCVBUF"
		record baseline
	fi
	if part zelq; then
		search zelq "$START" 0 zelq_step 1 none
		record zelq
		Z_BEST=$BEST Z_GOOD=$GOOD Z_BAD=$BAD
		part baseline && record_value goal-e2e "$(ratio "$Z_BEST" "$(last baseline)")"
	fi
	if part http; then
		for v in $HTTP_VARIANTS; do
			# from the bracket zelq without a listener ended in: the same resolution
			search "http-$v" "$(( Z_GOOD > 0 ? Z_GOOD : START ))" "$(( Z_BAD > 0 ? Z_BAD : MAX_RATE ))" zelq_step 1 "$v"
			record "http-$v"
			record_value "ratio-$v" "$(ratio "$BEST" "$Z_BEST")"
		done
	fi
	if part four; then
		# each sender first at 0.8 of one sensor's rate: four of them make the goal of 3.2
		search "zelq x4" "$(( Z_GOOD > 0 ? Z_GOOD * 4 / 5 : START ))" 0 zelq_step 4 none
		record four
		record_value goal-four "$(ratio "$BEST" "$Z_BEST")"
	fi
	if part burst; then
		burst "burst-base0" baseline_step 0
		record_value burst-base-default "$BURST_LOSS"
		burst "burst-base" baseline_step "$SENSOR_RCVBUF"
		record_value burst-base "$BURST_LOSS"
		burst "burst-zelq" zelq_step 1 none
		record_value burst-zelq "$BURST_LOSS"
	fi
	if part pg; then
		store_pair "$run"
		record_value pg-stored "$(ratio "${STORE_STORED[pg]}" "${STORE_STORED[sqlite]}")"
		record_value pg-rate "$(ratio "${STORE_RATE[pg]}" "${STORE_RATE[sqlite]}")"
	fi
done

# --- summary -----------------------------------------------------------------------

stats() {  # VALUES...: "min median" of numbers, ignoring "-"
	printf '%s\n' "$@" | grep -v '^-$' | sort -g | awk '{ v[NR] = $1 }
		END { if (!NR) { print "- -"; exit }
		      m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
		      print v[1], m }'
}
max_of() { printf '%s\n' "$@" | sort -g | tail -1; }

echo
echo "=== summary: revision $REV, $RUNS run(s), ${SECONDS} s"
printf '%-34s %10s %10s %14s %12s  %s\n' part "min /s" "median /s" "cpu/event us" "inside loss" "runs"
row() {  # KEY LABEL
	[ -n "${RES[$1]:-}" ] || return 0
	local v c s
	read -r -a v <<<"${RES[$1]}"
	read -r -a c <<<"${CPU[$1]}"
	read -r -a s <<<"$(stats "${v[@]}")"
	printf '%-34s %10s %10s %14s %12s  %s\n' "$2" "${s[0]}" "${s[1]}" "$(stats "${c[@]}" | cut -d' ' -f2)" \
		"$(max_of ${INSIDE[$1]})" "${v[*]}"
}
row baseline "baseline, $SENSOR_RCVBUF B rcvbuf"
row zelq "zelq, no HTTP listener"
for v in $HTTP_VARIANTS; do
	case $v in
		idle) row http-idle "zelq, HTTP listener idle" ;;
		page) row http-page "zelq, status page open" ;;
		heavy) row http-heavy "zelq, heavy polling" ;;
		*) row "http-$v" "zelq, http $v" ;;
	esac
done
row four "zelq, four sensors together"
echo "at the best step of the last run:"
for key in baseline zelq $(printf 'http-%s ' $HTTP_VARIANTS) four; do
	[ -z "${AT_BEST[$key]:-}" ] || printf '  %-12s %s\n' "$key" "${AT_BEST[$key]}"
done
echo
printf '%-34s %10s %10s %8s  %s\n' ratio min median verdict runs
goal() {  # KEY LABEL GOAL (GOAL "-": no goal, for the record)
	[ -n "${RES[$1]:-}" ] || return 0
	local v s verdict=-
	read -r -a v <<<"${RES[$1]}"
	read -r -a s <<<"$(stats "${v[@]}")"
	if [ "$3" != - ] && [ "${s[1]}" != - ]; then
		verdict=$(awk -v min="${s[0]}" -v med="${s[1]}" -v g="$3" \
			'BEGIN { print (med >= g ? (min >= g ? "met" : "met-median") : "missed") }')
	fi
	printf '%-34s %10s %10s %8s  %s\n' "$2" "${s[0]}" "${s[1]}" "$verdict" "${v[*]}"
}
goal goal-e2e "zelq / baseline (>= 1.2)" 1.2
goal goal-four "four sensors / one (>= 3.2)" 3.2
goal ratio-page "page open / no listener (>= 0.95)" 0.95
goal ratio-idle "listener idle / no listener" -
goal ratio-heavy "heavy polling / no listener" -
goal burst-base-default "burst drops, baseline default buf" -
goal burst-base "burst drops, baseline 4 MiB buf" -
goal burst-zelq "burst drops, zelq" -
goal pg-stored "PostgreSQL / SQLite, stored (>= 0.99)" 0.99
goal pg-rate "PostgreSQL / SQLite, commit rate (>= 0.9)" 0.9
echo "zelq stops whose 'pushed, stored' differed from the rows: $STOP_MISMATCH"
echo "machine-wide Udp RcvbufErrors +$(( $(snmp_udp RcvbufErrors) - snmp_rcvbuf0 ))," \
	"InErrors +$(( $(snmp_udp InErrors) - snmp_inerr0 )) during the run (other users of the machine included)"
echo "e2e: done in ${SECONDS} s"

#!/usr/bin/env bash
# End-to-end throughput and loss: zelq (datagram to stored row) against the
# bare receive-and-parse loop (bench/baseline_receiver.cpp), side by side in
# one run on loopback.
#
#   bench/e2e.sh BUILD_DIR
#
# Environment (all optional):
#   E2E_COUNT   events per ladder step            (default 40000, and at most
#               E2E_STEP_SECONDS (3) seconds of sending at the offered rate)
#   E2E_RUNS    repetitions of the whole ladder    (default 3)
#   E2E_LADDER  offered rates per second, 0 = max  (default below)
#   E2E_BURST   events in the receive-buffer burst (default 5000)
#   E2E_UIDS    distinct uids cot-send cycles      (default 1000)
#   E2E_PARTS   parts to run (default "baseline zelq four rcvbuf burst"; the
#               ratios need baseline, zelq and four; rcvbuf runs the baseline
#               and zelq ladders again with the larger receive buffer)
#   E2E_QUICK=1 one short run (for a smoke test)
#
# For every step it prints: offered and achieved rate, sent, kernel drops
# (the socket's drops column in /proc/net/udp), delivered (sent - drops),
# stored (rows, or datagrams parsed by the baseline), loss inside the program
# (delivered - stored) and CPU microseconds per event (utime+stime of the
# whole process from /proc/PID/stat). Then the highest loss-free rate of
# each, their ratio, four sensors against one, and burst loss with the
# default receive buffer against a larger one set after the bind.
set -euo pipefail

BUILD=${1:?usage: bench/e2e.sh BUILD_DIR}
BUILD=$(cd "$BUILD" && pwd)
BIN=$BUILD/bin
HERE=$(cd "$(dirname "$0")" && pwd)
ZELQ=$BIN/zelq
SEND=$BIN/cot-send
BASE=$BIN/baseline-receiver
MODDIR=$BUILD/modules

COUNT=${E2E_COUNT:-40000}
RUNS=${E2E_RUNS:-3}
BURST=${E2E_BURST:-5000}
UIDS=${E2E_UIDS:-1000}
LADDER=${E2E_LADDER:-"5000 10000 20000 40000 60000 80000 120000 0"}
STEP_SECONDS=${E2E_STEP_SECONDS:-3}
REFINE=${E2E_REFINE:-2}
PARTS=" ${E2E_PARTS:-baseline zelq four rcvbuf burst} "
if [ "${E2E_QUICK:-0}" = 1 ]; then
	COUNT=5000 RUNS=1 BURST=2000 REFINE=1 LADDER="20000 80000 0"
fi
RMEM_MAX=$(cat /proc/sys/net/core/rmem_max)
BIG_RCVBUF=$(( RMEM_MAX < 4194304 ? RMEM_MAX : 4194304 ))
TICK=$(getconf CLK_TCK)

for exe in "$ZELQ" "$SEND" "$BASE"; do
	[ -x "$exe" ] || { echo "e2e: $exe is missing (build first)" >&2; exit 1; }
done
command -v sqlite3 >/dev/null || { echo "e2e: the sqlite3 shell is missing" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zelq-e2e.XXXXXX")
PIDS=()
cleanup() {
	local pid
	for pid in "${PIDS[@]:-}"; do
		[ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null || true
	done
	for pid in "${PIDS[@]:-}"; do
		[ -n "$pid" ] && wait "$pid" 2>/dev/null || true
	done
	rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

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

# cpu_ticks PID: utime+stime of the whole process, in clock ticks.
cpu_ticks() {
	local stat
	stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
	stat=${stat##*) }
	awk '{ print $12 + $13 }' <<<"$stat"
}

# snmp_udp FIELD: a counter of the Udp line in /proc/net/snmp (machine-wide).
snmp_udp() {
	awk -v f="$1" '/^Udp:/ { if (!h) { for (i = 1; i <= NF; i++) col[$i] = i; h = 1 } else print $col[f] }' /proc/net/snmp
}

# wait_for CONDITION-COMMAND... within E2E_WAIT seconds (default 10).
wait_for() {
	local deadline=$(( $(date +%s) + ${E2E_WAIT:-10} ))
	until "$@"; do
		[ "$(date +%s)" -lt "$deadline" ] || return 1
		sleep 0.05
	done
}

queues_empty() {
	local port s
	for port in "$@"; do
		s=$(udp_port_stat "$port")
		[ -n "$s" ] && [ "${s%% *}" = 0 ] || return 1
	done
}

# wait_idle PID: until the process stops using CPU (its queues are drained).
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

step_count() {  # RATE: events for one sender at that offered rate
	local cap=$(( $1 * STEP_SECONDS ))
	[ "$1" -gt 0 ] && [ "$cap" -lt "$COUNT" ] && echo "$cap" || echo "$COUNT"
}

# send_load RATE PORT...: one cot-send per port, at once; sets SENT and RATE_SUM.
send_load() {
	local rate=$1 port i
	shift
	local outs=() pids=()
	i=0
	for port in "$@"; do
		outs+=("$WORK/send.$i")
		"$SEND" --host 127.0.0.1 --port "$port" --count "$(step_count "$rate")" --rate "$rate" --uids "$UIDS" \
			--uid "e2e-$i" >"$WORK/send.$i" 2>&1 &
		pids+=($!)
		PIDS+=($!)
		i=$((i + 1))
	done
	SENT=0 RATE_SUM=0
	for i in "${!pids[@]}"; do
		wait "${pids[$i]}" || { echo "e2e: cot-send failed:" >&2; cat "${outs[$i]}" >&2; exit 1; }
		local line sent achieved
		line=$(tr '\n' ' ' <"${outs[$i]}")
		sent=$(grep -oiE 'sent[^0-9]*[0-9]+' <<<"$line" | grep -oE '[0-9]+$' | head -1)
		achieved=$(grep -oiE '[0-9]+(\.[0-9]+)?[^0-9a-z]*(events?|msgs?|datagrams?)?/s' <<<"$line" | grep -oE '^[0-9]+(\.[0-9]+)?' | head -1)
		SENT=$((SENT + ${sent:-0}))
		RATE_SUM=$(awk -v a="$RATE_SUM" -v b="${achieved:-0}" 'BEGIN { printf "%.0f", a + b }')
	done
}

# --- one step against each receiver --------------------------------------------

# Results of a step: SENT RATE_SUM DROPS STORED CPU_US_PER_EVENT INSIDE_LOSS.

baseline_step() {  # RCVBUF RATE (RCVBUF 0: the system's default)
	local rcvbuf=$1 rate=$2 out=$WORK/base.out pid port
	"$BASE" --port 0 --rcvbuf "$rcvbuf" >"$out" 2>"$WORK/base.err" &
	pid=$!
	PIDS+=("$pid")
	wait_for grep -q '^port ' "$out" || { echo "e2e: baseline did not start" >&2; exit 1; }
	port=$(awk '/^port / { print $2 }' "$out")
	local cpu0 drops0
	cpu0=$(cpu_ticks "$pid") drops0=$(port_drops "$port")
	send_load "$rate" "$port"
	wait_for queues_empty "$port" || true
	wait_idle "$pid" || true
	local cpu1 drops1
	cpu1=$(cpu_ticks "$pid") drops1=$(port_drops "$port")
	kill -TERM "$pid"
	wait "$pid" || true
	STORED=$(awk '/^received / { print $4 }' "$out")
	DROPS=$((drops1 - drops0))
	local received
	received=$(awk '/^received / { print $2 }' "$out")
	INSIDE_LOSS=$((SENT - DROPS - received))
	CPU_US=$(awk -v t=$((cpu1 - cpu0)) -v n="$STORED" -v hz="$TICK" 'BEGIN { printf "%.2f", n ? t * 1e6 / hz / n : 0 }')
}

write_config() {  # DIR PORT...
	local dir=$1 i=1 port
	shift
	{
		echo "[general]"
		echo "module_dir = $MODDIR"
		echo "modules = mod_sensor_cot"
		echo "audit_db = $dir/audit.db"
		echo "control_socket = $dir/run/zelq.ctl"
		echo "debug = 0"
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

# zelq_step NSENSORS PRELOAD RATE (PRELOAD "": none)
zelq_step() {
	local n=$1 preload=$2 rate=$3 dir pid ports port
	dir=$(mktemp -d "$WORK/zelq.XXXXXX")
	ports=$(free_udp_ports "$n")
	# shellcheck disable=SC2086
	write_config "$dir" $ports
	if [ -n "$preload" ]; then
		LD_PRELOAD=$preload ZELQ_E2E_RCVBUF=$BIG_RCVBUF "$ZELQ" -c "$dir/zelq.conf" </dev/null >"$dir/out" 2>"$dir/log" &
	else
		"$ZELQ" -c "$dir/zelq.conf" </dev/null >"$dir/out" 2>"$dir/log" &
	fi
	pid=$!
	PIDS+=("$pid")
	for port in $ports; do
		wait_for port_is_bound "$port" || { echo "e2e: zelq did not bind $port:" >&2; tail -20 "$dir/log" >&2; exit 1; }
	done
	local cpu0 drops0=0 cpu1 drops1=0
	cpu0=$(cpu_ticks "$pid")
	for port in $ports; do drops0=$((drops0 + $(port_drops "$port"))); done
	# shellcheck disable=SC2086
	send_load "$rate" $ports
	# shellcheck disable=SC2086
	wait_for queues_empty $ports || true
	wait_idle "$pid" || true
	cpu1=$(cpu_ticks "$pid")
	for port in $ports; do drops1=$((drops1 + $(port_drops "$port"))); done
	kill -TERM "$pid"
	local status=0
	wait "$pid" || status=$?
	[ "$status" = 0 ] || { echo "e2e: zelq exited with $status" >&2; tail -20 "$dir/log" >&2; }
	STORED=$(sqlite3 "$dir/audit.db" 'SELECT count(*) FROM audit_entry')
	DROPS=$((drops1 - drops0))
	INSIDE_LOSS=$((SENT - DROPS - STORED))
	PUSHED_STORED=$(grep -oE 'Audit log stopped: [0-9]+ entries pushed, [0-9]+ stored' "$dir/log" | tail -1 | grep -oE '[0-9]+' | tr '\n' ' ')
	CPU_US=$(awk -v t=$((cpu1 - cpu0)) -v n="$STORED" -v hz="$TICK" 'BEGIN { printf "%.2f", n ? t * 1e6 / hz / n : 0 }')
	rm -rf "$dir"
}

print_step() {  # LABEL OFFERED
	local pushed=${PUSHED_STORED:-}
	printf '%-10s offered %7s achieved %7s sent %7d drops %6d delivered %7d stored %7d inside-loss %4d cpu/event %6s us%s\n' \
		"$1" "$([ "$2" = 0 ] && echo max || echo "$2")" "$RATE_SUM" "$SENT" "$DROPS" $((SENT - DROPS)) \
		"$STORED" "$INSIDE_LOSS" "$CPU_US" "${pushed:+  (pushed/stored at stop: $pushed)}"
}

# --- ladders ---------------------------------------------------------------------

# ladder LABEL STEP-FUNCTION ARGS...: calls STEP-FUNCTION ARGS... RATE up the
# ladder (stopping after a lossy step confirmed once), refines between the last
# loss-free and the first lossy offered rate, and sets BEST to the highest
# loss-free achieved rate (summed over all senders).
ladder() {
	local label=$1
	shift
	BEST=0
	local good=0 bad=0 rate
	run_rate() {  # RATE -> 0 when loss-free
		PUSHED_STORED=
		"$@" "$rate"
		print_step "$label" "$rate"
		if [ "$STORED" -eq "$SENT" ] && [ "$DROPS" -eq 0 ]; then
			[ "$RATE_SUM" -gt "$BEST" ] && BEST=$RATE_SUM
			return 0
		fi
		return 1
	}
	for rate in $LADDER; do
		if run_rate "$@"; then
			good=$RATE_SUM
			continue
		fi
		# a single lossy step on a shared machine may be noise: confirm it once
		run_rate "$@" && { good=$RATE_SUM; continue; }
		bad=$([ "$rate" = 0 ] && echo "$RATE_SUM" || echo "$rate")
		break
	done
	local i
	for ((i = 0; i < REFINE && bad > good + good / 20; i++)); do
		rate=$(( (good + bad) / 2 ))
		if run_rate "$@"; then good=$rate; else bad=$rate; fi
	done
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
minimum() { sort -g | head -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b ? a / b : 0 }'; }

# An LD_PRELOAD shim that sets SO_RCVBUF right after each bind of a UDP
# socket: it shows what the sensor would gain from doing so itself.
build_rcvbuf_shim() {
	local src=$HERE/rcvbuf_after_bind.c
	SHIM=$WORK/rcvbuf_after_bind.so
	cc -shared -fPIC -O2 -Wall -Wextra -Werror -o "$SHIM" "$src" -ldl
}

burst() {  # LABEL STEP-FUNCTION ARGS...: one burst of E2E_BURST at the sender's maximum
	local label=$1 saved=$COUNT
	shift
	COUNT=$BURST
	PUSHED_STORED=
	"$@" 0
	COUNT=$saved
	print_step "$label" 0
	BURST_LOSS=$(awk -v d="$DROPS" -v s="$SENT" 'BEGIN { printf "%.4f", s ? d / s : 0 }')
}

# --- the run -----------------------------------------------------------------------

echo "e2e: $(nproc) CPUs, rmem_default $(cat /proc/sys/net/core/rmem_default), rmem_max $RMEM_MAX," \
	"$COUNT events per step, $RUNS run(s), $UIDS uids"
snmp_rcvbuf0=$(snmp_udp RcvbufErrors) snmp_inerr0=$(snmp_udp InErrors)
build_rcvbuf_shim

declare -a R_BASE R_ZELQ R_FOUR R_E2E R_SCALE R_BASE_BIG R_ZELQ_BIG R_E2E_BIG R_GAIN B_BASE_DEF B_BASE_BIG B_ZELQ_DEF B_ZELQ_BIG
part() { [[ "$PARTS" == *" $1 "* ]]; }
for ((run = 1; run <= RUNS; run++)); do
	echo "--- run $run of $RUNS"
	BEST=0
	part baseline && ladder baseline baseline_step 0
	R_BASE+=("$BEST")
	BEST=0
	part zelq && ladder zelq zelq_step 1 ""
	R_ZELQ+=("$BEST")
	BEST=0
	part four && ladder "zelq x4" zelq_step 4 ""
	R_FOUR+=("$BEST")
	if part rcvbuf; then
		ladder "base+buf" baseline_step "$BIG_RCVBUF"
		R_BASE_BIG+=("$BEST")
		ladder "zelq+buf" zelq_step 1 "$SHIM"
		R_ZELQ_BIG+=("$BEST")
		R_E2E_BIG+=("$(ratio "${R_ZELQ_BIG[-1]}" "${R_BASE_BIG[-1]}")")
		R_GAIN+=("$(ratio "${R_ZELQ_BIG[-1]}" "${R_ZELQ[-1]}")")
	fi
	R_E2E+=("$(ratio "${R_ZELQ[-1]}" "${R_BASE[-1]}")")
	R_SCALE+=("$(ratio "${R_FOUR[-1]}" "${R_ZELQ[-1]}")")
	echo "run $run: loss-free baseline ${R_BASE[-1]}/s, zelq ${R_ZELQ[-1]}/s (ratio ${R_E2E[-1]})," \
		"four sensors ${R_FOUR[-1]}/s together (ratio to one ${R_SCALE[-1]})"

	BURST_LOSS=-
	if part burst; then
		burst "base-def" baseline_step 0
		B_BASE_DEF+=("$BURST_LOSS")
		burst "base-big" baseline_step "$BIG_RCVBUF"
		B_BASE_BIG+=("$BURST_LOSS")
		if part zelq; then
			burst "zelq-def" zelq_step 1 ""
			B_ZELQ_DEF+=("$BURST_LOSS")
			burst "zelq-big" zelq_step 1 "$SHIM"
			B_ZELQ_BIG+=("$BURST_LOSS")
		fi
	fi
done

summary() {  # LABEL VALUES...
	local label=$1
	shift
	[ $# -gt 0 ] || return 0
	printf '%-50s min %8s  median %8s  (runs: %s)\n' "$label" \
		"$(printf '%s\n' "$@" | minimum)" "$(printf '%s\n' "$@" | median)" "$*"
}
echo "=== summary over $RUNS run(s)"
summary "baseline highest loss-free rate (/s)" "${R_BASE[@]}"
summary "zelq highest loss-free rate (/s)" "${R_ZELQ[@]}"
summary "four sensors together loss-free rate (/s)" "${R_FOUR[@]}"
summary "zelq / baseline (goal >= 0.7)" "${R_E2E[@]}"
summary "four sensors / one sensor (goal >= 3.2)" "${R_SCALE[@]}"
summary "baseline loss-free rate, $BIG_RCVBUF rcvbuf (/s)" "${R_BASE_BIG[@]}"
summary "zelq loss-free rate, $BIG_RCVBUF rcvbuf (/s)" "${R_ZELQ_BIG[@]}"
summary "zelq / baseline, both with $BIG_RCVBUF rcvbuf" "${R_E2E_BIG[@]}"
summary "zelq with $BIG_RCVBUF rcvbuf / zelq default" "${R_GAIN[@]}"
summary "burst drop fraction, baseline, default rcvbuf" "${B_BASE_DEF[@]}"
summary "burst drop fraction, baseline, $BIG_RCVBUF rcvbuf" "${B_BASE_BIG[@]}"
summary "burst drop fraction, zelq, default rcvbuf" "${B_ZELQ_DEF[@]}"
summary "burst drop fraction, zelq, $BIG_RCVBUF rcvbuf" "${B_ZELQ_BIG[@]}"
echo "machine-wide Udp RcvbufErrors +$(( $(snmp_udp RcvbufErrors) - snmp_rcvbuf0 ))," \
	"InErrors +$(( $(snmp_udp InErrors) - snmp_inerr0 )) during the run (includes other users of the machine)"
echo "e2e: done in ${SECONDS} s"

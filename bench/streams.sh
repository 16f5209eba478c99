#!/usr/bin/env bash
# Stream listeners end to end on loopback, side by side in one run: one TCP
# stream's stored rate against one UDP sensor's loss-free rate (bench/e2e.sh's
# zelq part, run first), a TLS stream's CPU per event against a TCP one's,
# and 1,000 connections at 100 events/s each against one stream at the same
# total rate.
#
#   bench/streams.sh BUILD_DIR
#
# Environment (all optional):
#   STREAMS_RUNS         repetitions                                     (1)
#   STREAMS_EVENTS       events of each flat-out stream               (300000)
#   STREAMS_CONNECTIONS  connections of the many-connections part       (1000)
#   STREAMS_RATE         events/s per connection in that part            (100)
#   STREAMS_SECONDS      seconds of sending in the paced parts             (10)
#   STREAMS_UDP=0        skip the UDP search (no TCP/UDP ratio)
#   STREAMS_QUICK=1      a short smoke test of the script
#
# Each part starts a fresh zelq with one sensor (TCP and TLS listeners, a
# throw-away certificate made with the openssl command), sends, waits until
# every event is a row, and prints: events, seconds from the first byte sent
# (the sender's clock) to the last row stored (polled every 50 ms), the stored rate, the CPU microseconds per event of
# the whole process and of the sensor's loop thread alone (utime+stime from
# /proc), and the connections' counts from `sensor show`.
set -euo pipefail

BUILD=${1:?usage: bench/streams.sh BUILD_DIR}
[ -d "$BUILD" ] || { echo "streams: no build folder '$BUILD'" >&2; exit 1; }
BUILD=$(cd "$BUILD" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
ZELQ=$BUILD/bin/zelq
MODDIR=$BUILD/modules
SENDER=$HERE/stream_sender.py

RUNS=${STREAMS_RUNS:-1}
EVENTS=${STREAMS_EVENTS:-300000}
CONNECTIONS=${STREAMS_CONNECTIONS:-1000}
PER_RATE=${STREAMS_RATE:-100}
SECONDS_PACED=${STREAMS_SECONDS:-10}
RUN_UDP=${STREAMS_UDP:-1}
if [ "${STREAMS_QUICK:-0}" = 1 ]; then
	RUNS=1 EVENTS=20000 CONNECTIONS=100 SECONDS_PACED=2 RUN_UDP=0
fi
TICK=$(getconf CLK_TCK)

for tool in python3 sqlite3 openssl awk; do
	command -v "$tool" >/dev/null || { echo "streams: '$tool' is missing" >&2; exit 1; }
done
[ -x "$ZELQ" ] && [ -f "$MODDIR/mod_sensor_cot.so" ] || { echo "streams: build $BUILD first" >&2; exit 1; }
REV=$(git -C "$HERE" rev-parse --short HEAD 2>/dev/null || echo "?")
git -C "$HERE" diff --quiet HEAD 2>/dev/null || REV="$REV with uncommitted changes"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/zelq-streams.XXXXXX")
declare -A LIVE=()
cleanup() {
	local pid
	for pid in "${!LIVE[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
	for pid in "${!LIVE[@]}"; do wait "$pid" 2>/dev/null || true; done
	rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
die() { echo "streams: $*" >&2; exit 1; }

# The sender and zelq both hold a descriptor per connection.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
[ "$(ulimit -n)" -gt $((CONNECTIONS + 100)) ] || die "the descriptor limit ($(ulimit -n)) is below $CONNECTIONS connections"

# --- certificates: a CA, zelq's certificate and a device's, all throw-away
pki() {
	local d=$WORK/pki
	mkdir -p "$d"
	openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=bench-ca \
		-keyout "$d/ca.key" -out "$d/ca.crt" 2>/dev/null
	for name in zelq device; do
		openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$name" \
			-keyout "$d/$name.key" -out "$d/$name.csr" 2>/dev/null
		openssl x509 -req -in "$d/$name.csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" -CAcreateserial -days 1 \
			-extfile <(echo "subjectAltName=IP:127.0.0.1") -out "$d/$name.crt" 2>/dev/null
	done
}
pki

free_tcp_ports() {
	python3 - "$1" <<'EOF'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("0.0.0.0", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
}

cpu_ticks() {
	local stat
	stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
	stat=${stat##*) }
	awk '{ print $12 + $13 }' <<<"$stat"
}

# loop_ticks PID: the ticks of the thread that used most, the store's own
# threads (zelq-audit*, zelq-checkpoint) left out: the sensor's loop.
thread_table() {
	local t stat comm rest
	for t in /proc/"$1"/task/*; do
		read -r stat <"$t/stat" 2>/dev/null || continue
		comm=${stat#*(} comm=${comm%%)*} rest=${stat##*) }
		awk -v tid="${t##*/}" -v comm="$comm" '{ print tid, $12 + $13, comm }' <<<"$rest"
	done
}
loop_ticks() {  # BEFORE AFTER
	awk 'FNR == NR { t0[$1] = $2; next } $3 !~ /^zelq-(audit|checkpoint)/ { d = $2 - t0[$1]; if (d > m) m = d } END { print m + 0 }' "$1" "$2"
}

rows() { sqlite3 "$1" "SELECT count(*) FROM audit_entry" 2>/dev/null || echo 0; }
now() { date +%s.%N; }
us_per() { awk -v t="$1" -v n="$2" -v hz="$TICK" 'BEGIN { printf "%.2f", n ? t * 1e6 / hz / n : 0 }'; }

ZPID='' DIR='' TCP_PORT='' TLS_PORT=''
start_zelq() {
	DIR=$(mktemp -d "$WORK/zelq.XXXXXX")
	read -r TCP_PORT TLS_PORT <<<"$(free_tcp_ports 2)"
	cat >"$DIR/zelq.conf" <<EOF
[general]
module_dir = $MODDIR
modules = mod_sensor_cot
audit_db = $DIR/audit.db
control_socket = $DIR/run/zelq.ctl
debug = 0

[streams]
interface = CoT
id = 5e7
TCP_LISTEN_PORT = $TCP_PORT
TLS_LISTEN_PORT = $TLS_PORT
TLS_CERTIFICATE = $WORK/pki/zelq.crt
TLS_KEY = $WORK/pki/zelq.key
TLS_CLIENT_CA = $WORK/pki/ca.crt
TCP_MAX_CONNECTIONS = $((CONNECTIONS + 10))
EOF
	"$ZELQ" -c "$DIR/zelq.conf" </dev/null >"$DIR/out" 2>"$DIR/log" &
	ZPID=$!
	LIVE[$ZPID]=1
	local i
	for i in $(seq 1 100); do
		"$ZELQ" -c "$DIR/zelq.conf" -x help >/dev/null 2>&1 && return 0
		sleep 0.1
	done
	die "zelq did not start: $(tail -5 "$DIR/log")"
}

stop_zelq() {
	"$ZELQ" -c "$DIR/zelq.conf" -x "sensor show" 2>/dev/null | grep -oE 'connections_(accepted|refused\{reason="[a-z]+"\}|closed\{reason="(peer|stop|error|memory|idle)"\}) [0-9]+' |
		awk '$2 > 0' | tr '\n' ' ' >"$DIR/counts" || true
	kill -TERM "$ZPID"
	wait "$ZPID" || true
	unset "LIVE[$ZPID]"
}

# sender_args MODE EVENTS: what stream_sender.py is given for a part.
sender_args() {
	case $1 in
		tcp) echo "--port $TCP_PORT --events $2" ;;
		tls) echo "--port $TLS_PORT --events $2 --tls --cert $WORK/pki/device.crt --key $WORK/pki/device.key --ca $WORK/pki/ca.crt" ;;
		one) echo "--port $TCP_PORT --events $2 --rate $TOTAL_RATE --connections 1" ;;
		many) echo "--port $TCP_PORT --events $2 --rate $TOTAL_RATE --connections $CONNECTIONS" ;;
	esac
}

# measure LABEL EVENTS MODE: one part; sets RATE CPU LOOP.
declare -A RESULT=()
measure() {
	local label=$1 expected=$2 mode=$3
	start_zelq
	local cpu0 cpu1 t0 t1 sender
	thread_table "$ZPID" >"$DIR/threads0"
	cpu0=$(cpu_ticks "$ZPID")
	t0=$(now)
	# shellcheck disable=SC2046
	python3 "$SENDER" $(sender_args "$mode" "$expected") --hold 1 >"$DIR/send" 2>&1 &
	sender=$!
	LIVE[$sender]=1
	local deadline=$(( $(date +%s) + 300 )) n=0
	while n=$(rows "$DIR/audit.db"); [ "$n" -lt "$expected" ]; do
		[ "$(date +%s)" -lt "$deadline" ] || die "$label: $n of $expected stored after 300 s"
		sleep 0.05
	done
	t1=$(now)
	t0=$(awk '/^begin / { print $2 }' "$DIR/send")
	cpu1=$(cpu_ticks "$ZPID")
	thread_table "$ZPID" >"$DIR/threads1"
	wait "$sender" || die "$label: the sender failed: $(cat "$DIR/send")"
	unset "LIVE[$sender]"
	stop_zelq
	local seconds
	seconds=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
	RATE=$(awk -v n="$expected" -v s="$seconds" 'BEGIN { printf "%d", n / s }')
	CPU=$(us_per $((cpu1 - cpu0)) "$expected")
	LOOP=$(us_per "$(loop_ticks "$DIR/threads0" "$DIR/threads1")" "$expected")
	printf '%-26s %9d %9s %9d/s %9s %9s  %s| %s\n' "$label" "$expected" "$seconds" "$RATE" "$CPU" "$LOOP" \
		"$(cat "$DIR/counts")" "$(grep '^sent' "$DIR/send")"
	RESULT[$label]+="$RATE/$CPU/$LOOP "
}

field() {  # LABEL INDEX (1 rate, 2 cpu, 3 loop): the values over the runs
	local v
	for v in ${RESULT[$1]:-}; do echo "$v" | cut -d/ -f"$2"; done
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (!NR) { print "-"; exit } print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.3f", a / b }'; }

echo "streams: revision $REV, $(nproc) CPUs, $RUNS run(s)"
UDP_RATES=()
PACED_EVENTS=$((CONNECTIONS * PER_RATE * SECONDS_PACED))
TOTAL_RATE=$((CONNECTIONS * PER_RATE))
for ((run = 1; run <= RUNS; run++)); do
	echo "--- run $run of $RUNS"
	if [ "$RUN_UDP" = 1 ]; then
		E2E_PARTS=zelq "$HERE/e2e.sh" "$BUILD" >"$WORK/e2e.$run" 2>&1 || die "e2e.sh failed: $(tail -5 "$WORK/e2e.$run")"
		# the summary row: its label (four words), min, median, ...
		udp=$(awk '/^zelq, no HTTP listener/ { print $6 }' "$WORK/e2e.$run" | head -1)
		echo "UDP sensor, highest loss-free rate (bench/e2e.sh zelq part): $udp/s"
		UDP_RATES+=("$udp")
	fi
	printf '%-26s %9s %9s %11s %9s %9s  %s\n' part events seconds stored cpu/ev-us loop/ev-us "counts | sender"
	measure "tcp, one stream" "$EVENTS" tcp
	measure "tls, one stream" "$EVENTS" tls
	measure "tcp, one paced stream" "$PACED_EVENTS" one
	measure "tcp, $CONNECTIONS paced" "$PACED_EVENTS" many
done

echo
echo "=== summary: revision $REV, $RUNS run(s), ${SECONDS} s"
printf '%-44s %10s  %s\n' ratio median runs
show() {  # LABEL VALUES...
	local label=$1
	shift
	printf '%-44s %10s  %s\n' "$label" "$(printf '%s\n' "$@" | median)" "$*"
}
ratios() {  # A-LABEL A-FIELD B-LABEL B-FIELD: per run a/b
	local a b i out=()
	mapfile -t a < <(field "$1" "$2")
	mapfile -t b < <(field "$3" "$4")
	for i in "${!a[@]}"; do out+=("$(ratio "${a[$i]}" "${b[$i]:--}")"); done
	echo "${out[@]}"
}
if [ "${#UDP_RATES[@]}" -gt 0 ]; then
	tcp_rates=()
	mapfile -t tcp_rates < <(field "tcp, one stream" 1)
	out=()
	for i in "${!tcp_rates[@]}"; do out+=("$(ratio "${tcp_rates[$i]}" "${UDP_RATES[$i]:--}")"); done
	# shellcheck disable=SC2086
	show "tcp stored rate / udp loss-free rate" ${out[*]}
fi
# shellcheck disable=SC2046
show "tls / tcp cpu per event (process)" $(ratios "tls, one stream" 2 "tcp, one stream" 2)
# shellcheck disable=SC2046
show "tls / tcp cpu per event (loop thread)" $(ratios "tls, one stream" 3 "tcp, one stream" 3)
# shellcheck disable=SC2046
show "$CONNECTIONS conns / one stream cpu/ev (process)" $(ratios "tcp, $CONNECTIONS paced" 2 "tcp, one paced stream" 2)
# shellcheck disable=SC2046
show "$CONNECTIONS conns / one stream cpu/ev (loop)" $(ratios "tcp, $CONNECTIONS paced" 3 "tcp, one paced stream" 3)
echo "streams: done in ${SECONDS} s"

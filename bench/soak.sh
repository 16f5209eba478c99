#!/usr/bin/env bash
# Hostile load on a running zelq, on loopback, with figures to compare with
# the goals: what a flood of bad datagrams writes to the log, and what a
# console that never reads its reply does to the store's write-ahead log.
#
#   bench/soak.sh [BUILD_DIR]
#
# Environment (all optional):
#   SOAK_PARTS        parts to run (default "log wal")
#   SOAK_DATAGRAMS    bad datagrams of the log part               (100000)
#   SOAK_BYTES        control bytes in each                         (1400)
#   SOAK_RATE         datagrams per second                         (20000)
#   SOAK_EVENTS       events sent while a console is stuck        (400000)
#   SOAK_EVENT_RATE   their rate per second                        (40000)
#   SOAK_STUCK_SECONDS how long the console stays stuck               (15)
#
# log: zelq with a log file and standard error in a file; the datagrams are
# refused one by one ("Wrong content of message"), and every line quotes the
# datagram escaped. Prints the bytes of both files, the lines written and the
# lines the logger counted as suppressed. Goal: under 1 MB each.
#
# wal: the store is filled, a console sends "audit show 1000" and never
# reads (a small receive buffer), events are stored meanwhile, then the
# console goes and more events follow. Prints the WAL file's size every
# second. Goal: under 64 MB after the console is gone and a checkpoint ran.
set -euo pipefail

build=${1:-build}
[ -x "$build/bin/zelq" ] || { echo "soak: no zelq in '$build/bin'" >&2; exit 1; }
build=$(cd "$build" && pwd)
parts=" ${SOAK_PARTS:-log wal} "
datagrams=${SOAK_DATAGRAMS:-100000}
bytes=${SOAK_BYTES:-1400}
rate=${SOAK_RATE:-20000}
events=${SOAK_EVENTS:-400000}
event_rate=${SOAK_EVENT_RATE:-40000}
stuck_seconds=${SOAK_STUCK_SECONDS:-15}

work=$(mktemp -d)
pid=
cleanup()
{
	[ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
	rm -rf "$work"
}
trap cleanup EXIT

free_port()
{
	python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start_zelq NAME PORT [SENSOR_LINE]: a zelq with one CoT sensor, its log in
# NAME/zelq.log and its standard error in NAME/zelq.err.
start_zelq()
{
	local name=$1 port=$2 extra=${3:-}
	mkdir -p "$work/$name"
	cat > "$work/$name/zelq.conf" <<CONF
[general]
module_dir = $build/modules
modules = mod_sensor_cot
audit_db = $work/$name/audit.db
control_socket = $work/$name/run/zelq.ctl
log_file = $work/$name/zelq.log

[soak]
interface = CoT
UDP_LISTEN_PORT = $port
$extra
CONF
	"$build/bin/zelq" -c "$work/$name/zelq.conf" < /dev/null > "$work/$name/zelq.out" 2> "$work/$name/zelq.err" &
	pid=$!
	for _ in $(seq 100); do
		"$build/bin/zelq" -c "$work/$name/zelq.conf" -x help > /dev/null 2>&1 && return 0
		sleep 0.1
	done
	echo "soak: zelq did not start" >&2
	cat "$work/$name/zelq.err" >&2
	exit 1
}

stop_zelq()
{
	kill -TERM "$pid"
	wait "$pid" || true
	pid=
}

size_of() { stat -c %s "$1" 2>/dev/null || echo 0; }

soak_log()
{
	local port
	port=$(free_port)
	start_zelq log "$port"
	python3 - "$port" "$datagrams" "$bytes" "$rate" <<'PY'
import socket, sys, time
port, count, size, rate = (int(a) for a in sys.argv[1:])
payload = bytes((i % 31) + 1 for i in range(size))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
start = time.monotonic()
for i in range(count):
    s.sendto(payload, ("127.0.0.1", port))
    if i % 200 == 199:
        ahead = (i + 1) / rate - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)
took = time.monotonic() - start
print(f"sent {count} datagrams of {size} control bytes in {took:.1f} s ({count / took:.0f}/s)")
PY
	sleep 2
	"$build/bin/zelq" -c "$work/log/zelq.conf" -x "sensor show" | head -2
	stop_zelq
	local log=$work/log/zelq.log err=$work/log/zelq.err
	echo "log file:        $(size_of "$log") bytes, $(wc -l < "$log") lines"
	echo "standard error:  $(size_of "$err") bytes, $(wc -l < "$err") lines"
	echo "refusal lines:   $(grep -c 'Wrong content of message' "$log" || true)"
	echo "suppressed:      $(grep -o 'Suppressed [0-9]*' "$log" | awk '{n += $2} END {print n + 0}') lines (counted in $(grep -c 'Suppressed' "$log" || true) lines)"
	echo "same lines:      $(cmp -s "$log" "$err" && echo yes || echo no) (log file and standard error)"
}

# stuck_console SOCKET SECONDS: asks for 1000 entries and reads nothing.
stuck_console()
{
	python3 - "$1" "$2" <<'PY' &
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(sys.argv[1])
s.sendall(b"audit show 1000\n")
time.sleep(float(sys.argv[2]))
s.close()
PY
	stuck=$!
}

soak_wal()
{
	local port wal sampler
	port=$(free_port)
	# Forty witnesses with a snapshot each make an entry of about 2 KB, so
	# 1000 of them are more than the socket's buffers hold.
	local devices
	devices=$(python3 -c 'print("[" + ",".join(f"\"camera-{i:02d}\"" for i in range(40)) + "]")')
	start_zelq wal "$port" "ASSOCIATED_DEVICES = $devices"
	wal=$work/wal/audit.db-wal
	"$build/bin/cot-send" --port "$port" --count 20000 --rate 20000 --uids 500 --uid fill | tail -1
	sleep 1
	(while :; do echo "  wal $(( $(size_of "$wal") / 1048576 )) MB"; sleep 1; done) &
	sampler=$!
	stuck_console "$work/wal/run/zelq.ctl" "$stuck_seconds"
	sleep 1
	local began
	began=$(date +%s%N)
	"$build/bin/zelq" -c "$work/wal/zelq.conf" -x "audit show 1" | tail -1
	echo "another console's audit show took $(( ($(date +%s%N) - began) / 1000000 )) ms while one is stuck"
	"$build/bin/cot-send" --port "$port" --count "$events" --rate "$event_rate" --uids 5000 --uid stuck | tail -1
	wait "$stuck" || true
	echo "the stuck console is gone"
	"$build/bin/cot-send" --port "$port" --count 50000 --rate 20000 --uids 500 --uid after | tail -1
	sleep 3
	kill "$sampler"
	echo "a reply to audit show 1000: $("$build/bin/zelq" -c "$work/wal/zelq.conf" -x "audit show 1000" | wc -c) bytes"
	echo "WAL after the console went and a checkpoint: $(( $(size_of "$wal") / 1048576 )) MB ($(size_of "$wal") bytes)"
	"$build/bin/zelq" -c "$work/wal/zelq.conf" -x "sensor show" | head -2
	stop_zelq
	grep -h "Control console dropped" "$work/wal/zelq.log" || true
	echo "stored: $(python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("select count(*) from audit_entry").fetchone()[0])' "$work/wal/audit.db")"
}

echo "zelq soak at $(git -C "$(dirname "$0")" rev-parse --short HEAD 2>/dev/null || echo '?'), $(date -u +%FT%TZ)"
case $parts in *" log "*) echo "== log: $datagrams bad datagrams"; soak_log ;; esac
case $parts in *" wal "*) echo "== wal: a console that never reads"; soak_wal ;; esac

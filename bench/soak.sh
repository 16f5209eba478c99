#!/usr/bin/env bash
# Hostile load and faults on a running zelq, on loopback, with figures to
# compare with the goals: what a flood of bad datagrams writes to the log,
# what a console that never reads its reply does to the store's write-ahead
# log, what half-sent HTTP requests cost, and whether moving the store file
# while it takes entries loses any.
#
#   bench/soak.sh [BUILD_DIR]
#
# Environment (all optional):
#   SOAK_PARTS        parts to run (default "log junk wal gate move")
#   SOAK_DATAGRAMS    bad datagrams of the log part               (100000)
#   SOAK_BYTES        control bytes in each                         (1400)
#   SOAK_RATE         datagrams per second                         (20000)
#   SOAK_JUNK_SECONDS seconds of 60,000-byte junk of the junk part    (30)
#   SOAK_JUNK_RATE    junk datagrams per second                     (1000)
#   SOAK_EVENTS       events sent while a console is stuck        (400000)
#   SOAK_EVENT_RATE   their rate per second                        (40000)
#   SOAK_STUCK_SECONDS how long the console stays stuck               (15)
#   SOAK_HALF_SENT    half-sent HTTP requests of the gate part        (20)
#   SOAK_MOVE_RATE    events per second while the store file moves  (5000)
#
# log: zelq with a log file and standard error in a file; the datagrams are
# refused one by one ("Wrong content of message"), and every line quotes the
# datagram escaped. Prints the bytes of both files, the lines written and the
# lines the logger counted as suppressed. Goal: under 1 MB each.
#
# junk: the same with datagrams of 60,000 junk bytes (the sensor takes up to
# 65,507 bytes, UDP_MAX_DATAGRAM), each refused as XML and quoted by its
# first 256 bytes. Prints the bytes of both files and the longest line.
# Goal: under 4 MB each in 30 s.
#
# wal: the store is filled, a console sends "audit show 1000" and never
# reads (a small receive buffer), events are stored meanwhile, then the
# console goes and more events follow. Prints the WAL file's size every
# second. Goal: under 64 MB after the console is gone and a checkpoint ran.
#
# gate: zelq with http_listen; its CPU time over 3 s idle, then over 3 s
# while SOAK_HALF_SENT clients each hold a request line and a header
# without the blank line that ends them, and whether a well-behaved client
# is answered meanwhile. Goal: under 0.05 CPU-s/s.
#
# move: events at SOAK_MOVE_RATE a second for 20 s; after 5 s the store file
# is moved away (mv, the main file alone), after 12 s a good copy of
# another store is moved over the new one (cp, mv; the file it replaces
# kept by a second name, as a backup tool's hard link would). Prints the
# entries zelq counted stored and the rows across the three files (each
# entry once, by its host and seq), and each file's integrity_check.
# Goal: the two counts equal, every file "ok".
set -euo pipefail

build=${1:-build}
[ -x "$build/bin/zelq" ] || { echo "soak: no zelq in '$build/bin'" >&2; exit 1; }
build=$(cd "$build" && pwd)
parts=" ${SOAK_PARTS:-log junk wal gate move} "
datagrams=${SOAK_DATAGRAMS:-100000}
bytes=${SOAK_BYTES:-1400}
rate=${SOAK_RATE:-20000}
junk_seconds=${SOAK_JUNK_SECONDS:-30}
junk_rate=${SOAK_JUNK_RATE:-1000}
half_sent=${SOAK_HALF_SENT:-20}
move_rate=${SOAK_MOVE_RATE:-5000}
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

# start_zelq NAME PORT [SENSOR_LINES [GENERAL_LINES]]: a zelq with one CoT
# sensor, its log in NAME/zelq.log and its standard error in NAME/zelq.err.
start_zelq()
{
	local name=$1 port=$2 extra=${3:-} general=${4:-}
	mkdir -p "$work/$name"
	cat > "$work/$name/zelq.conf" <<CONF
[general]
module_dir = $build/modules
modules = mod_sensor_cot
audit_db = $work/$name/audit.db
control_socket = $work/$name/run/zelq.ctl
log_file = $work/$name/zelq.log
$general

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

# flood NAME PORT COUNT SIZE RATE: COUNT datagrams of SIZE control bytes
# (none of them '<' or a TAK v1 header) at RATE a second.
flood()
{
	python3 - "$2" "$3" "$4" "$5" <<'PY'
import socket, sys, time
port, count, size, rate = (int(a) for a in sys.argv[1:])
payload = bytes((i % 31) + 1 for i in range(size))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
start = time.monotonic()
step = max(1, min(200, rate // 50))
for i in range(count):
    s.sendto(payload, ("127.0.0.1", port))
    if i % step == step - 1:
        ahead = (i + 1) / rate - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)
took = time.monotonic() - start
print(f"sent {count} datagrams of {size} control bytes in {took:.1f} s ({count / took:.0f}/s)")
PY
}

# log_figures NAME: what the flood left in NAME's log file and standard error.
log_figures()
{
	local log=$work/$1/zelq.log err=$work/$1/zelq.err
	echo "log file:        $(size_of "$log") bytes, $(wc -l < "$log") lines, the longest $(awk '{ if (length($0) > n) n = length($0) } END { print n + 1 }' "$log") bytes"
	echo "standard error:  $(size_of "$err") bytes, $(wc -l < "$err") lines"
	echo "refusal lines:   $(grep -c 'Wrong content of message' "$log" || true)"
	echo "suppressed:      $(grep -o 'Suppressed [0-9]*' "$log" | awk '{n += $2} END {print n + 0}') lines (counted in $(grep -c 'Suppressed' "$log" || true) lines)"
	echo "same lines:      $(cmp -s "$log" "$err" && echo yes || echo no) (log file and standard error)"
}

soak_log()
{
	local port
	port=$(free_port)
	start_zelq log "$port"
	flood log "$port" "$datagrams" "$bytes" "$rate"
	sleep 2
	"$build/bin/zelq" -c "$work/log/zelq.conf" -x "sensor show" | head -2
	stop_zelq
	log_figures log
}

soak_junk()
{
	local port size=60000
	port=$(free_port)
	start_zelq junk "$port" "UDP_MAX_DATAGRAM = 65507"
	flood junk "$port" $((junk_seconds * junk_rate)) "$size" "$junk_rate"
	sleep 2
	"$build/bin/zelq" -c "$work/junk/zelq.conf" -x "sensor show" | head -2
	stop_zelq
	log_figures junk
	python3 - "$work/junk/zelq.log" "$size" <<'PY'
import re, sys
size = sys.argv[2]
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    m = re.search(r"Wrong content of message: '(.*)'", line)
    if m:
        shown = m.group(1)
        escaped = len(re.findall(r"\\(?:x[0-9a-f]{2}|[a-z])", shown))
        print(f"a refusal:       {len(line)} bytes, quoting {escaped} bytes escaped, ends with "
              f"'{shown[-24:]}' ({'the datagram length' if '(' + size + ' bytes)' in shown else 'no length'})")
        break
PY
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

soak_gate()
{
	local port http
	port=$(free_port)
	http=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
	start_zelq gate "$port" "" "http_listen = 127.0.0.1:$http"
	python3 - "$pid" "$http" "$half_sent" <<'PY'
import os, socket, sys, time
pid, port, clients = (int(a) for a in sys.argv[1:])

# Time on a CPU of every thread, in ns (schedstat), finer than the ticks of
# /proc/PID/stat; threads that ended meanwhile are not in it, and none do.
def cpu_s():
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            total += int(open(f"/proc/{pid}/task/{task}/schedstat").read().split()[0])
        except OSError:
            pass
    return total / 1e9

def answered():
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    reply = s.recv(64)
    s.close()
    return reply.split(b"\r\n")[0].decode()

def cost(seconds):
    before, began = cpu_s(), time.monotonic()
    time.sleep(seconds)
    return (cpu_s() - before) / (time.monotonic() - began)

idle = cost(3)
held = []
for _ in range(clients):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /api/sensors HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    held.append(s)
busy = cost(3)
reply = answered()
print(f"idle:            {idle:.5f} CPU-s/s")
print(f"{clients} half-sent:   {busy:.5f} CPU-s/s (the gate cuts them at 5 s), a well-behaved client meanwhile: {reply}")
for s in held:
    s.close()
PY
	stop_zelq
}

# rows FILE: "count distinct-seq integrity" of zelq's own entries in FILE.
rows()
{
	python3 - "$1" <<'PY'
import sqlite3, sys
db = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True)
n, distinct = db.execute("SELECT count(*), count(DISTINCT seq) FROM audit_entry WHERE host = 'soak'").fetchone()
print(n, distinct, db.execute("PRAGMA integrity_check").fetchone()[0])
PY
}

soak_move()
{
	local port dir=$work/move sender stored
	port=$(free_port)
	mkdir -p "$dir"
	# The copy that is moved over: another host's store, 1,000 rows.
	start_zelq copy "$port" "" "audit_host = copy"
	"$build/bin/cot-send" --port "$port" --count 1000 --rate 5000 --uid copy > /dev/null
	sleep 1
	stop_zelq
	start_zelq move "$port" "" "audit_host = soak"
	"$build/bin/cot-send" --port "$port" --count $((move_rate * 20)) --rate "$move_rate" --uids 1000 --uid move | tail -1 &
	sender=$!
	sleep 5
	mv "$dir/audit.db" "$dir/away.db"
	echo "moved away at 5 s (the main file alone)"
	sleep 7
	ln "$dir/audit.db" "$dir/replaced.db"
	cp "$work/copy/audit.db" "$dir/x"
	mv "$dir/x" "$dir/audit.db"
	echo "a copy of another store moved over it at 12 s"
	wait "$sender"
	sleep 2
	stop_zelq
	stored=$(grep -o 'Audit log stopped: [0-9]* entries pushed, [0-9]* stored' "$dir/zelq.log" | tail -1)
	echo "zelq:            $stored"
	local total=0 file n distinct check
	for file in away.db replaced.db audit.db; do
		read -r n distinct check < <(rows "$dir/$file")
		echo "$file:$(printf '%*s' $((12 - ${#file})) '') $n rows, $distinct seqs, integrity_check $check"
	done
	echo "rows across the files: $(python3 - "$dir" <<'PY'
import sqlite3, sys
seqs = set()
for name in ("away.db", "replaced.db", "audit.db"):
    db = sqlite3.connect(f"file:{sys.argv[1]}/{name}?mode=ro", uri=True)
    seqs.update(r[0] for r in db.execute("SELECT seq FROM audit_entry WHERE host = 'soak'"))
copy = sqlite3.connect(f"file:{sys.argv[1]}/audit.db?mode=ro", uri=True).execute(
    "SELECT count(*) FROM audit_entry WHERE host = 'copy'").fetchone()[0]
print(f"{len(seqs)} entries (distinct seqs; 1..{max(seqs)}), and the copy's {copy} of 1000 rows at the path")
PY
)"
	grep -h "was removed or replaced" "$dir/zelq.log" | head -3 || true
}

echo "zelq soak at $(git -C "$(dirname "$0")" rev-parse --short HEAD 2>/dev/null || echo '?'), $(date -u +%FT%TZ)"
case $parts in *" log "*) echo "== log: $datagrams bad datagrams"; soak_log ;; esac
case $parts in *" junk "*) echo "== junk: $junk_seconds s of 60,000-byte junk datagrams at $junk_rate/s"; soak_junk ;; esac
case $parts in *" wal "*) echo "== wal: a console that never reads"; soak_wal ;; esac
case $parts in *" gate "*) echo "== gate: $half_sent half-sent HTTP requests"; soak_gate ;; esac
case $parts in *" move "*) echo "== move: the store file moved away, then a copy moved over it, at $move_rate events/s"; soak_move ;; esac

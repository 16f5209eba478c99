#!/usr/bin/env bash
# Resident memory of zelq while one sender floods a sensor with distinct
# uids, so the track table's bound shows as a flat line.
#
#   bench/track_memory.sh [BUILD_DIR] [UIDS] [RATE] [MAX_TRACKS]
#
# Friendly types are sent, so nothing reaches the store and only the track
# table grows. Prints the RSS (KiB) every 2 s and the sensor's counters.
set -euo pipefail
build=${1:-build}
uids=${2:-5000000}
rate=${3:-100000}
max_tracks=${4:-}
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/zelq.conf" <<CONF
[general]
module_dir = $(realpath "$build")/modules
modules = mod_sensor_cot
audit_db = $work/audit.db
control_socket = $work/run/zelq.sock
[flood]
interface = CoT
UDP_LISTEN_PORT = $port
${max_tracks:+MAX_TRACKS = $max_tracks}
CONF
"$build/bin/zelq" -c "$work/zelq.conf" > "$work/zelq.log" 2>&1 &
pid=$!
sleep 1
(while kill -0 "$pid" 2>/dev/null; do
	echo "rss_kib $(awk '/VmRSS/ {print $2}' /proc/$pid/status)"
	sleep 2
done) &
sampler=$!
"$build/bin/cot-send" --port "$port" --count "$uids" --uids "$uids" --type a-f-G --rate "$rate" | tail -1
sleep 3
"$build/bin/zelq" -c "$work/zelq.conf" -x "sensor show"
kill "$sampler" 2>/dev/null || true
grep -h "MAX_TRACKS" "$work/zelq.log" || true

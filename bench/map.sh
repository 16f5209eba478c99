#!/usr/bin/env bash
# The status page's map with many live tracks: frame time in headless
# Chromium (bench/map_frames.mjs) and the size and serving time of the
# GeoJSON the page reads, with no tracks, 1,000 and 10,000, side by side in
# one run of one zelq.
#
#   bench/map.sh BUILD_DIR
#
# Environment: MAP_TRACKS (default "1000 10000"), MAP_FRAMES (frames timed
# per step, default 40). Needs chromium and node.
set -euo pipefail

BUILD=${1:?usage: bench/map.sh BUILD_DIR}
BUILD=$(cd "$BUILD" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
STEPS=${MAP_TRACKS:-1000 10000}
FRAMES=${MAP_FRAMES:-40}

work=$(mktemp -d)
zelq_pid=
cleanup() {
  [ -n "$zelq_pid" ] && kill "$zelq_pid" 2>/dev/null && wait "$zelq_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http_port=$(free_port)
udp_port=$(free_port)
cat > "$work/zelq.conf" <<CONF
[general]
module_dir = $BUILD/modules
modules = mod_sensor_cot
audit_db = $work/audit.db
control_socket = $work/run/zelq.ctl
http_listen = 127.0.0.1:$http_port
[map]
interface = CoT
id = 3a
UDP_LISTEN_PORT = $udp_port
CONF
"$BUILD/bin/zelq" -c "$work/zelq.conf" > "$work/zelq.out" 2>&1 &
zelq_pid=$!
url=http://127.0.0.1:$http_port
for _ in $(seq 100); do curl -sf "$url/metrics" >/dev/null && break; sleep 0.1; done

committed() { curl -sf "$url/metrics" | awk '$1 == "zelq_audit_entries_committed_total" { print $2 }'; }

# Tracks TRK-0 ... TRK-(N-1) spread over the inhabited latitudes, a third
# hostile; each sent twice, the second report a little further on, so each
# has a trail.
events() {
  python3 - "$1" "$2" <<'PY'
import random, sys
first, last = int(sys.argv[1]), int(sys.argv[2])
for round in (0, 1):
    for i in range(first, last):
        r = random.Random(i)
        lat, lon = r.uniform(-50, 65), r.uniform(-170, 170)
        lat += round * r.uniform(-0.2, 0.2); lon += round * r.uniform(-0.2, 0.2)
        kind = "a-h-G" if i % 3 == 0 else "a-n-S"
        print(f'<event version="2.0" uid="TRK-{i}" type="{kind}" time="2024-05-01T12:00:00.000Z" '
              f'start="2024-05-01T12:00:00.000Z" stale="2024-05-01T12:05:00.000Z" how="m-g">'
              f'<point lat="{lat:.6f}" lon="{lon:.6f}" hae="0" ce="10" le="5"/><detail/></event>\n')
PY
}

measure() {
  local tracks=$1
  local full since_body
  full=$(curl -s -o /dev/null -w '%{size_download} %{time_total}' "$url/api/tracks.geojson?limit=10000")
  since_body=$(curl -s -o /dev/null -w '%{size_download} %{time_total}' \
    "$url/api/tracks.geojson?since=$(( $(committed) - tracks / 10 ))&limit=10000")
  echo "tracks $tracks geojson_bytes_time ${full} since_last_tenth_bytes_time ${since_body}" \
    "seed_bytes $(curl -s -o /dev/null -w '%{size_download}' "$url/api/tracks")"
  node "$HERE/map_frames.mjs" "$url/" "$tracks" "$FRAMES"
}

measure 0
sent=0
for n in $STEPS; do
  events "$sent" "$n" > "$work/events.xml"
  want=$(( $(committed) + 2 * (n - sent) ))
  "$BUILD/bin/cot-send" --port "$udp_port" --file "$work/events.xml" --rate 4000 > /dev/null
  for _ in $(seq 300); do [ "$(committed)" -ge "$want" ] && break; sleep 0.1; done
  [ "$(committed)" -ge "$want" ] || { echo "map: the store has $(committed) entries, not $want" >&2; exit 1; }
  sent=$n
  measure "$n"
done

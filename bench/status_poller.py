#!/usr/bin/env python3
"""HTTP load on zelq's listener for bench/e2e.sh.

  status_poller.py --port N --mode page [--interval 3]
  status_poller.py --port N --mode heavy [--interval 0]

page:  what an open status page asks for. It loads /, /app.js, /app.css,
       /map.js and the base map once, then every INTERVAL seconds after the
       previous refresh finished fetches /api/sensors, the tracks and the new
       events at once, on three kept-alive connections. Tracks: the first
       time /api/tracks.geojson?limit=10000 and /api/tracks (the trails'
       seed), then /api/tracks.geojson?since=NEXT&limit=10000, again while
       it says there is more (at most 10 pages). Events:
       /api/events?latest=100 the first time, then
       /api/events?since=LAST&limit=1000, and again latest=100 when that
       returned a full 1,000 (the page gives up catching up).
heavy: one client on one connection fetching /api/events?latest=1000,
       /api/tracks, /api/sensors and /metrics in turn, as fast as the
       answers come, or one round every INTERVAL seconds.

Prints "ready" once the first round is answered, and on SIGTERM or SIGINT
"requests R errors E bytes B seconds S" (errors: answers other than 200 and
failed connections). Exit status 0, or 2 on bad arguments.
"""
import argparse
import concurrent.futures
import http.client
import json
import signal
import sys
import threading
import time

stop = threading.Event()


class Client:
    """One kept-alive connection, reopened when the server closed it."""

    def __init__(self, port):
        self.port = port
        self.conn = None

    def get(self, path):
        """Returns the body of a 200 answer, or None."""
        for attempt in (0, 1):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
            try:
                self.conn.request("GET", path)
                response = self.conn.getresponse()
                body = response.read()
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                # a kept-alive connection the server closed meanwhile: reopen once
                self.close()
                if attempt == 0:
                    continue
                stats.add(error=True)
                return None
            except (OSError, http.client.HTTPException):
                self.close()
                stats.add(error=True)
                return None
            stats.add(size=len(body), error=response.status != 200)
            if response.will_close:
                self.close()
            return body if response.status == 200 else None
        return None

    def get_json(self, path):
        body = self.get(path)
        if body is None:
            return None
        try:
            return json.loads(body)
        except ValueError:
            stats.add(error=True, count=False)
            return None

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = self.errors = self.bytes = 0

    def add(self, size=0, error=False, count=True):
        with self.lock:
            self.requests += count
            self.errors += error
            self.bytes += size


stats = Stats()


def page(port, interval, announce):
    clients = [Client(port) for _ in range(3)]
    for path in ("/", "/app.js", "/app.css", "/map.js", "/map/countries-110m.json"):
        clients[0].get(path)
    last_id = 0
    next_since = None

    def tracks(client):
        nonlocal next_since
        if next_since is None:
            doc = client.get_json("/api/tracks.geojson?limit=10000")
            client.get("/api/tracks")
            next_since = int((doc or {}).get("next_since", 0))
            return
        for _ in range(10):
            doc = client.get_json(f"/api/tracks.geojson?since={next_since}&limit=10000")
            if doc is None:
                return
            next_since = max(next_since, int(doc.get("next_since", 0)))
            if not doc.get("more"):
                return

    def new_events(client):
        nonlocal last_id
        if last_id == 0:
            doc = client.get_json("/api/events?latest=100")
        else:
            doc = client.get_json(f"/api/events?since={last_id}&limit=1000")
            if doc is not None and len(doc.get("events", [])) >= 1000:
                doc = client.get_json("/api/events?latest=100")
        for event in (doc or {}).get("events", []):
            last_id = max(last_id, int(event.get("id", 0)))

    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        while not stop.is_set():
            jobs = [pool.submit(clients[0].get_json, "/api/sensors"),
                    pool.submit(tracks, clients[1]),
                    pool.submit(new_events, clients[2])]
            for job in jobs:
                job.result()
            announce()
            stop.wait(interval)


def heavy(port, interval, announce):
    client = Client(port)
    paths = ("/api/events?latest=1000", "/api/tracks", "/api/sensors", "/metrics")
    while not stop.is_set():
        for path in paths:
            client.get(path)
        announce()
        if interval > 0:
            stop.wait(interval)


def main():
    parser = argparse.ArgumentParser(description="HTTP load on zelq's status listener")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--mode", choices=("page", "heavy"), required=True)
    parser.add_argument("--interval", type=float, help="seconds between rounds (page 3, heavy 0)")
    args = parser.parse_args()
    interval = args.interval if args.interval is not None else (3.0 if args.mode == "page" else 0.0)

    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    announced = False

    def announce():
        nonlocal announced
        if not announced:
            announced = True
            print("ready", flush=True)

    start = time.monotonic()
    (page if args.mode == "page" else heavy)(args.port, interval, announce)
    print(f"requests {stats.requests} errors {stats.errors} bytes {stats.bytes} "
          f"seconds {time.monotonic() - start:.1f}", flush=True)


if __name__ == "__main__":
    sys.exit(main())

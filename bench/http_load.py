#!/usr/bin/env python3
"""Hostile load on zelq's HTTP listener, next to no load, in one run.

  http_load.py --port N [--seconds 10] [--idle 1000] [--slow 64]

For SECONDS, one well-behaved client fetches /api/sensors in turn on fresh
connections, first with nothing else open, then while IDLE connections that
send nothing and SLOW connections that trickle a header line every second
are kept open (both re-opened as the listener cuts them off). Prints, for
each phase, the requests tried and answered with 200 and their median and
99th-percentile latency, so the two phases compare side by side.
"""
import argparse
import resource
import socket
import statistics
import threading
import time


def fetch(port):
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"GET /api/sensors HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        ok = data.startswith(b"HTTP/1.1 200 ")
    except OSError:
        ok = False
    return ok, time.monotonic() - started


def keep_open(port, count, first_bytes, trickle, stop):
    """Holds `count` connections open until `stop`, re-opening cut ones."""
    conns = []
    while not stop.is_set():
        while len(conns) < count and not stop.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                if first_bytes:
                    s.sendall(first_bytes)
                conns.append(s)
            except OSError:
                time.sleep(0.05)
        alive = []
        for s in conns:
            try:
                if trickle:
                    s.sendall(b"X-Slow: 1\r\n")
                alive.append(s)
            except OSError:
                s.close()
        conns = alive
        stop.wait(1.0)
    for s in conns:
        s.close()


def phase(port, seconds):
    tried = served = 0
    latencies = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        ok, took = fetch(port)
        tried += 1
        served += ok
        latencies.append(took)
    latencies.sort()
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
    return tried, served, statistics.median(latencies), p99


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--idle", type=int, default=1000)
    parser.add_argument("--slow", type=int, default=64)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    results = {"quiet": phase(args.port, args.seconds)}
    stop = threading.Event()
    holders = [
        threading.Thread(target=keep_open, args=(args.port, args.idle, b"", False, stop)),
        threading.Thread(target=keep_open, args=(args.port, args.slow, b"GET / HTTP/1.1\r\n", True, stop)),
    ]
    for t in holders:
        t.start()
    time.sleep(2)
    results["loaded"] = phase(args.port, args.seconds)
    stop.set()
    for t in holders:
        t.join()
    for name, (tried, served, median, p99) in results.items():
        print(f"{name:7} tried {tried} served {served} median {median * 1000:.2f} ms p99 {p99 * 1000:.2f} ms")
    q, l = results["quiet"], results["loaded"]
    print(f"loaded/quiet: served rate {l[1] / max(q[1], 1):.2f}x, median latency {l[2] / q[2]:.2f}x")


if __name__ == "__main__":
    main()

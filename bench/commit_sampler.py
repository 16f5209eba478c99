#!/usr/bin/env python3
"""Samples zelq's audit counters on /metrics for bench/e2e.sh.

  commit_sampler.py --port N [--interval 0.1]

Polls /metrics every INTERVAL seconds and, on SIGTERM or SIGINT, prints one
line:

  committed C first F last L queue_max Q samples S errors E

C is the last zelq_audit_entries_committed_total seen, F and L the wall-clock
times (seconds since 1970, as `date +%s.%N` gives them) of the first sample
with any entry committed and of the first sample that showed C, and Q the
largest zelq_audit_queue_depth seen. Prints "ready" once the first answer is
in. Exit status 0, or 2 on bad arguments.
"""
import argparse
import http.client
import signal
import sys
import threading
import time

stop = threading.Event()


def metrics(conn):
    """The two audit counters of one /metrics answer, or None."""
    conn.request("GET", "/metrics")
    response = conn.getresponse()
    body = response.read().decode("utf-8", "replace")
    if response.status != 200:
        return None
    values = {}
    for line in body.splitlines():
        name, _, value = line.partition(" ")
        if name in ("zelq_audit_entries_committed_total", "zelq_audit_queue_depth"):
            values[name] = float(value)
    if len(values) != 2:
        return None
    return int(values["zelq_audit_entries_committed_total"]), int(values["zelq_audit_queue_depth"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--interval", type=float, default=0.1)
    args = parser.parse_args()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())

    committed, first, last, queue_max, samples, errors = 0, 0.0, 0.0, 0, 0, 0
    conn = None
    while not stop.is_set():
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", args.port, timeout=5)
            sample = metrics(conn)
        except (OSError, http.client.HTTPException):
            sample, conn = None, None
        now = time.time()
        if sample is None:
            errors += 1
        else:
            if samples == 0:
                print("ready", flush=True)
            samples += 1
            count, queued = sample
            if count > 0 and first == 0:
                first = now
            if count != committed:
                committed, last = count, now
            queue_max = max(queue_max, queued)
        stop.wait(args.interval)
    print(f"committed {committed} first {first:.3f} last {last:.3f} queue_max {queue_max}"
          f" samples {samples} errors {errors}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

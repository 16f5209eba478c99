#!/usr/bin/env python3
"""Sends CoT XML events over TCP or TLS streams to a zelq stream listener,
for bench/streams.sh.

  stream_sender.py --port P --events N [--rate R] [--connections C]
                   [--tls --cert C --key K --ca CA] [--uids U] [--prefix X]

Without --rate: one connection, every event written as fast as the socket
takes them. With --rate: C connections together send R events a second in
ticks of 100 ms (each connection its share of a tick in one write) until
N events are sent. Prints "begin T" (the wall clock, in seconds, just
before the first byte) and "sent N events in S s (R/s) on C connections".
What the listener sends (its protocol offer) is read and dropped.
"""
import argparse
import selectors
import socket
import ssl
import sys
import time


def event(prefix, index):
    return ('<event version="2.0" uid="%s-%d" type="a-h-G" how="m-g" time="2024-05-01T12:00:00.000Z" '
            'start="2024-05-01T12:00:00.000Z" stale="2024-05-01T12:01:00.000Z"><point lat="48.85837" '
            'lon="2.294481" hae="0" ce="9" le="9"/><detail><remarks>stream bench</remarks></detail></event>'
            % (prefix, index)).encode()


def connect(args):
    sock = socket.create_connection(("127.0.0.1", args.port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if not args.tls:
        return sock
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(args.ca)
    context.load_cert_chain(args.cert, args.key)
    context.check_hostname = False
    return context.wrap_socket(sock)


def drain(sock):
    sock.setblocking(False)
    try:
        while sock.recv(65536):
            pass
    except (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError):
        pass
    finally:
        sock.setblocking(True)


def begin():
    # The wall clock of the first byte, for the script's stored-by time.
    print("begin %.6f" % time.time(), flush=True)
    return time.monotonic()


def send_fast(args):
    sock = connect(args)
    events = [event(args.prefix, i % args.uids) for i in range(args.events)]
    start = begin()
    chunk = []
    size = 0
    for e in events:
        chunk.append(e)
        size += len(e)
        if size >= 256 * 1024:
            sock.sendall(b"".join(chunk))
            chunk, size = [], 0
    if chunk:
        sock.sendall(b"".join(chunk))
    elapsed = time.monotonic() - start
    drain(sock)
    return sock, [sock], elapsed


def send_paced(args):
    socks = [connect(args) for _ in range(args.connections)]
    per_tick = args.rate / 10.0
    share = max(1, int(round(per_tick / len(socks))))
    blob = b"".join(event(args.prefix, i % args.uids) for i in range(share))
    sent = 0
    start = begin()
    tick = 0
    while sent < args.events:
        for sock in socks:
            if sent >= args.events:
                break
            sock.sendall(blob)
            sent += share
        tick += 1
        wait = start + tick * 0.1 - time.monotonic()
        if wait > 0:
            time.sleep(wait)
    elapsed = time.monotonic() - start
    for sock in socks:
        drain(sock)
    args.events = sent
    return None, socks, elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--events", type=int, required=True)
    parser.add_argument("--rate", type=int, default=0)
    parser.add_argument("--connections", type=int, default=1)
    parser.add_argument("--uids", type=int, default=1000)
    parser.add_argument("--prefix", default="stream")
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--ca")
    parser.add_argument("--hold", type=float, default=2.0, help="seconds to keep the connections open after")
    args = parser.parse_args()
    _, socks, elapsed = send_paced(args) if args.rate else send_fast(args)
    print("sent %d events in %.3f s (%d/s) on %d connections"
          % (args.events, elapsed, args.events / elapsed if elapsed else 0, len(socks)), flush=True)
    time.sleep(args.hold)
    for sock in socks:
        sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

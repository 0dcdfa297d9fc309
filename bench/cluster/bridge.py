#!/usr/bin/env python3
"""Stands in for the cluster in a dry run of bench/cluster/run.sh.

Connects to the first hub as a client and to every other hub as a client,
and writes whatever the first hub relays into each of the others, so that
plain hubs (without --cluster) pass one room's traffic on: a sender on the
first hub reaches receivers on all of them. What the other hubs relay back
to it is read and dropped. It only exercises the benchmark's mechanics; its
figures say nothing about a room carried by NATS.

    bridge.py --seconds S PORT1 PORT2 [PORT3 ...]    (127.0.0.1 only)

Prints "bridge: ready" on stderr once connected; exits when the first hub
closes, or after S seconds at most.
"""
import argparse
import selectors
import socket
import sys
import time


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.setblocking(False)
    return s


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("ports", type=int, nargs="+")
    args = parser.parse_args()
    if len(args.ports) < 2:
        parser.error("at least two ports")
    deadline = time.monotonic() + args.seconds
    source = connect(args.ports[0])
    sinks = [connect(p) for p in args.ports[1:]]
    pending = {s: bytearray() for s in sinks}
    sel = selectors.DefaultSelector()
    sel.register(source, selectors.EVENT_READ)
    for s in sinks:
        sel.register(s, selectors.EVENT_READ)
    print("bridge: ready", file=sys.stderr, flush=True)
    while time.monotonic() < deadline:
        for key, events in sel.select(timeout=0.2):
            s = key.fileobj
            if not events & selectors.EVENT_READ:
                continue  # writable: written below
            try:
                data = s.recv(1 << 16)
            except BlockingIOError:
                continue
            if not data:
                return 0 if s is source else 1
            if s is source:
                for sink in sinks:
                    pending[sink] += data
        for sink in sinks:
            buf = pending[sink]
            if buf:
                try:
                    sent = sink.send(buf)
                    del buf[:sent]
                except BlockingIOError:
                    pass
            want = selectors.EVENT_READ | (selectors.EVENT_WRITE if buf else 0)
            if sel.get_key(sink).events != want:
                sel.modify(sink, want)
    return 0


if __name__ == "__main__":
    sys.exit(main())

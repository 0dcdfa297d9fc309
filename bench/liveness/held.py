#!/usr/bin/python3
"""Attacks that make a hub hold bytes for its peers, with the hub's memory
watched from /proc while they run.

    held.py ATTACK PORT HUBPID SECONDS

    ping       50 WebSocket clients that ping flat out (125-byte pings) and never read
    frame      2,000 WebSocket clients that each send a 1 MiB frame but its last byte
    fragments  400 WebSocket clients that each send 16 fragments of 64 KiB and never the end
    header     2,000 WebSocket clients that send a frame header announcing 1 MiB and one byte
    hello      10,000 TLS connections that send a ClientHello and stall (PORT: the TLS port)

Opens the attack's connections to 127.0.0.1:PORT (the web door, or the TLS
one), sends what the attack sends for at most SECONDS, then holds them until
the hub has let each go or SECONDS more have passed, closes what is left
and waits 3 s. Prints one line: the hub's RSS and VmSize before, at their
peak, and 3 s after the last connection went, and how many connections the
hub ended. Every loop is bounded by SECONDS.
"""
import base64
import os
import resource
import selectors
import socket
import struct
import sys
import time

# The handshake flood's ClientHello, the same bytes the TLS tests send.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "tests", "tls"))
from handshakeflood import client_hello  # noqa: E402


def memory(pid):
    """The hub's VmRSS and VmSize, in MB."""
    fields = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            name, _, value = line.partition(":")
            fields[name] = value.split()
    return int(fields["VmRSS"][0]) / 1024, int(fields["VmSize"][0]) / 1024


def masked(opcode, payload, fin=True, length=None):
    """A client's frame; `length` announces another length than the payload's."""
    length = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | opcode])
    if length < 126:
        head += bytes([0x80 | length])
    elif length < 1 << 16:
        head += bytes([0x80 | 126]) + struct.pack("!H", length)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", length)
    # A zero mask leaves the payload as it is: the hub unmasks all the same.
    return head + b"\0\0\0\0" + payload


def upgrade_request(port):
    key = base64.b64encode(os.urandom(16)).decode()
    return ("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (port, key)).encode()


# What each attack's connections send: (count, bytes sent once, bytes sent again and again or None,
# whether it reads what comes back).
def attack(name, port):
    mib = 1 << 20
    if name == "ping":
        return 50, upgrade_request(port), masked(9, b"p" * 125) * 64, False
    if name == "frame":
        return 2000, upgrade_request(port) + masked(2, b"x" * mib)[:-1], None, False
    if name == "fragments":
        fragments = masked(2, b"x" * 65536, fin=False) + masked(0, b"x" * 65536, fin=False) * 15
        return 400, upgrade_request(port) + fragments, None, False
    if name == "header":
        return 2000, upgrade_request(port) + masked(2, b"x", length=mib), None, False
    if name == "hello":
        return 10000, client_hello(), None, True
    raise SystemExit("held.py: no attack " + name)


def main():
    name, port, pid, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    count, first, again, reads = attack(name, port)
    before = memory(pid)
    peak = list(before)

    def sample():
        now = memory(pid)
        peak[0], peak[1] = max(peak[0], now[0]), max(peak[1], now[1])

    watched = selectors.DefaultSelector()
    pending = {}
    deadline = time.monotonic() + seconds
    opened = 0
    while opened < count and time.monotonic() < deadline:
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        try:
            s.connect(("127.0.0.1", port))
        except OSError:
            s.close()
            time.sleep(0.01)
            continue
        s.setblocking(False)
        pending[s] = memoryview(first)
        watched.register(s, selectors.EVENT_WRITE | (selectors.EVENT_READ if reads else 0))
        opened += 1
        if opened % 200 == 0:
            sample()
    ended = 0
    last_sample = last_poll = 0
    # Sending until SECONDS have passed, then holding until the hub lets go.
    hold_until = deadline + seconds
    while pending and time.monotonic() < hold_until:
        sending = time.monotonic() < deadline
        gone = set()
        for key, events in watched.select(0.1):
            s = key.fileobj
            try:
                if events & selectors.EVENT_READ and s.recv(65536) == b"":
                    gone.add(s)
                    continue
                if events & selectors.EVENT_WRITE:
                    data = pending[s]
                    if not data and again is not None and sending:
                        data = memoryview(again)
                    pending[s] = data[s.send(data):]
                    if not pending[s] and (again is None or not sending):
                        watched.modify(s, selectors.EVENT_READ) if reads else watched.unregister(s)
            except BlockingIOError:
                pass
            except OSError:
                gone.add(s)
        now = time.monotonic()
        if now - last_poll > 0.2:
            # A client that never reads learns of the hub's end from the state alone.
            last_poll = now
            for s in pending:
                if s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] in (7, 8):
                    gone.add(s)
        for s in gone:
            ended += 1
            if s in watched.get_map():
                watched.unregister(s)
            del pending[s]
            s.close()
        if now - last_sample > 0.2:
            sample()
            last_sample = now
    for s in list(pending):
        s.close()
    time.sleep(3)
    after = memory(pid)
    print("%s: %d connections, %d ended by the hub; RSS %.0f MB before, %.0f at peak, %.0f after; "
          "VmSize %.0f, %.0f, %.0f MB" % (name, opened, ended, before[0], peak[0], after[0], before[1], peak[1],
                                          after[1]))


if __name__ == "__main__":
    main()

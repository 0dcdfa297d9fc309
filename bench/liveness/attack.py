#!/usr/bin/env python3
"""Attacks on a room's liveness, tried as an attacker would, timed by a talker.

    attack.py PORT SECONDS slow RATE      a flood, 20 fast readers, one reader at RATE B/s
    attack.py PORT SECONDS quiet RATE     no flood: one reader at RATE B/s in a room where
                                          1000-byte lines come at half that rate
    attack.py PORT SECONDS trickle N RATE a flood, 20 fast readers, N readers at RATE B/s each
    attack.py PORT SECONDS wide N         5 fast readers; N lines of e and 524,000 U+0301
                                          (1 MB each), then one '%'
    attack.py PORT SECONDS costly N       5 fast readers; N lines of U+0915 and 350,000
                                          Devanagari signs (1 MB each), 0.5 s apart
    attack.py PORT SECONDS talk           5 fast readers and the talker alone, for an
                                          attack from outside this script
                                          (tests/tls/handshakeflood.py)

Against a hub on 127.0.0.1:PORT, beside a talker that sends a 10-byte line
every 50 ms and times its echo. A slow reader takes its rate in 10 ms steps
through a 16 KiB receive buffer. Prints one line: the talker's echo times,
the fast readers' average rate over the whole run and over its last third
(bounded by this one Python process, not by the hub), the history bytes a
fast reader got, which slow readers were cut and when, and how much of what
a fast reader got the slow ones got. Every loop is bounded by SECONDS; echoes still outstanding then
are waited for up to 5 s more and counted as lost if they never come.
"""
import select
import socket
import sys
import time

DRAIN = 5.0
TCP_CLOSE = 7  # tcp_info's state once the peer has reset the connection


def connect(port, receive_buffer=None):
    s = socket.socket()
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    return s


class Slow:
    """A reader taking `rate` bytes a second in 10 ms steps; notes when it is cut."""

    def __init__(self, port, rate):
        self.sock, self.rate, self.got, self.cut = connect(port, 16384), rate, 0, None
        self.next = time.time()

    def step(self, now, start):
        if self.cut is not None or now < self.next:
            return
        self.next += 0.01
        # A reset leaves what was received readable first; the state shows it at once.
        if self.sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] == TCP_CLOSE:
            self.cut = now - start
            return
        try:
            data = self.sock.recv(max(1, self.rate // 100))
            if not data:
                self.cut = now - start
            self.got += len(data)
        except BlockingIOError:
            pass
        except ConnectionResetError:
            self.cut = now - start


class Talker:
    """A 10-byte tagged line every 50 ms; the first time a tag shows is its echo."""

    def __init__(self, port):
        self.sock, self.sequence, self.pending, self.echoes, self.seen = connect(port), 0, {}, [], b""
        self.next = time.time()

    def step(self, now):
        if now < self.next:
            return
        self.sequence += 1
        self.pending[self.sequence] = now
        try:
            self.sock.send(b"#%07d;" % self.sequence)
        except BlockingIOError:
            pass
        self.next += 0.05

    def heard(self, data):
        self.seen += data
        while (mark := self.seen.find(b"#")) >= 0 and (end := self.seen.find(b";", mark)) >= 0:
            tag = self.seen[mark + 1:end]
            self.seen = self.seen[end + 1:]
            if tag.isdigit() and int(tag) in self.pending:
                self.echoes.append(time.time() - self.pending.pop(int(tag)))
                if self.echoes[-1] > 0.1 and VERBOSE:
                    print("slow echo %.0f ms at %.2f" % (self.echoes[-1] * 1000, time.time() - T0), file=sys.stderr)
        if self.seen.find(b"#") < 0:
            self.seen = b""
        else:
            self.seen = self.seen[self.seen.rfind(b"#"):]


import os
VERBOSE = os.environ.get("ATTACK_VERBOSE")
T0 = time.time()


def main():
    port, seconds, mode = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
    args = [int(a) for a in sys.argv[4:]]
    flooding = mode in ("slow", "trickle")
    fast_count = 20 if flooding else 5
    flood = connect(port) if flooding else None
    fast = [connect(port) for _ in range(fast_count)]
    slow = []
    if mode in ("slow", "quiet"):
        slow = [Slow(port, args[0])]
    elif mode == "trickle":
        slow = [Slow(port, args[1]) for _ in range(args[0])]
    sender = connect(port) if mode in ("wide", "costly", "quiet") else None
    talker = Talker(port)
    time.sleep(0.3)

    # What the sender sends, and when: (seconds from start, bytes); a time of
    # None is one second after everything before it has been sent, so that
    # the request is a chunk of its own.
    script = []
    if mode == "wide":
        line = "e".encode() + "\u0301".encode() * 524000
        script = [(0.0, line)] * args[0] + [(None, b"%")]
    elif mode == "costly":
        signs = ("\u093f\u094d" * 175000).encode()
        script = [(0.5 * i, "\u0915".encode() + signs) for i in range(args[0])]
    elif mode == "quiet":
        interval = 1000 / (args[0] / 2)
        script = [(interval * i, b"q" * 1000) for i in range(int(seconds / interval))]
    outgoing, script_at, script_done = b"", 0, None

    chunk = b"f" * 65536
    start = time.time()
    talker.next = start
    for s in slow:
        s.next = start
    fast_bytes, late_bytes, first_bytes, history_bytes, fast_cut = 0, 0, 0, 0, 0
    late = start + seconds * 2 / 3
    fast_open = set(fast)
    end = start + seconds
    while True:
        now = time.time()
        if now >= end and (not talker.pending or now >= end + DRAIN):
            break
        if now < end:
            talker.step(now)
        for s in slow:
            s.step(now, start)
        while script_at < len(script):
            due = script[script_at][0]
            if due is None:
                if outgoing:
                    break
                due = now - start + 1.0
                script[script_at] = (due, script[script_at][1])
            if now - start < due:
                break
            outgoing += script[script_at][1]
            script_at += 1
            if script_at == len(script):
                script_done = now - start
        writers = ([flood] if flooding and now < end else []) + ([sender] if outgoing else [])
        senders = [c for c in (flood, sender) if c is not None]
        readable, writable, _ = select.select(list(fast_open) + [talker.sock] + senders, writers, [], 0.005)
        for s in readable:
            try:
                data = s.recv(1 << 20)
            except BlockingIOError:
                continue
            except ConnectionResetError:
                data = b""
            if s is talker.sock:
                talker.heard(data)
            elif s in senders:
                continue  # they read what comes back, so as not to be cut themselves
            elif not data:
                fast_open.discard(s)
                fast_cut += 1
            else:
                if now < end:
                    fast_bytes += len(data)
                    if now >= late:
                        late_bytes += len(data)
                if s is fast[0]:
                    first_bytes += len(data)
                if s is fast[0] and b"00000000000000@" in data:
                    history_bytes += len(data) - data.find(b"00000000000000@")
                elif s is fast[0] and history_bytes:
                    history_bytes += len(data)
        for s in writable:
            try:
                if s is flood:
                    flood.send(chunk)
                else:
                    outgoing = outgoing[sender.send(outgoing[:1 << 20]):]
            except (BlockingIOError, ConnectionResetError, BrokenPipeError):
                pass
    elapsed = min(time.time(), end) - start
    echoes = sorted(talker.echoes)

    def at(q):
        return echoes[min(len(echoes) - 1, int(q * len(echoes)))] * 1000 if echoes else float("nan")
    cuts = sorted(s.cut for s in slow if s.cut is not None)
    slow_text = ""
    if slow:
        slow_text = "; slow readers cut: %d of %d" % (len(cuts), len(slow))
        if cuts:
            slow_text += ", after %.1f-%.1f s" % (cuts[0], cuts[-1])
        slow_text += ", %d bytes each on average, %.1f%% of a fast reader's" % (
            sum(s.got for s in slow) // len(slow), 100 * sum(s.got for s in slow) / len(slow) / max(1, first_bytes))
    if script:
        slow_text += "; sender's last chunk due at %s" % ("%.1f s" % script_done if script_done is not None else "never")
    print("talker: %d echoes, %d lost, p50 %.1f ms, p99 %.1f ms, max %.1f ms; fast readers %.2f MB/s each, "
          "%.2f in the last third, %d cut; history %d bytes%s" % (
              len(echoes), len(talker.pending), at(0.5), at(0.99), echoes[-1] * 1000 if echoes else 0,
              fast_bytes / fast_count / elapsed / 1e6, late_bytes / fast_count / (seconds / 3) / 1e6, fast_cut,
              history_bytes, slow_text))


if __name__ == "__main__":
    main()

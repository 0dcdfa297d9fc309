#!/usr/bin/env python3
"""One reader holding a flooded room back, as an attacker would try it.

    slow_reader.py PORT SECONDS RATE [quiet]

Against a hub on 127.0.0.1:PORT: a flood sender (64 KiB sends as fast as
the hub takes them), 20 fast readers, a talker sending a 10-byte line every
50 ms and timing its echo, and one reader taking RATE bytes a second in
10 ms steps through a 16 KiB receive buffer. With "quiet" there is no flood:
a slow reader in a room that sends little. Prints the talker's echo times,
the fast readers' average rate (bounded by this one Python process, not by
the hub) and when, if at all, the slow reader was cut. Every loop is
bounded by SECONDS.
"""
import select
import socket
import sys
import time


def connect(port, receive_buffer=None):
    s = socket.socket()
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    return s


def main():
    port, seconds, rate = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
    quiet = len(sys.argv) > 4 and sys.argv[4] == "quiet"
    flood = connect(port)
    fast = [connect(port) for _ in range(20)]
    slow = connect(port, 16384)
    talker = connect(port)
    time.sleep(0.3)
    chunk = b"f" * 65536
    start = time.time()
    next_talk = next_slow = start
    echoes, pending, talked = [], {}, b""
    fast_bytes, slow_bytes, slow_cut = 0, 0, None
    sequence = 0
    while time.time() - start < seconds:
        now = time.time()
        if now >= next_talk:
            sequence += 1
            pending[sequence] = now
            try:
                talker.send(b"#%07d;" % sequence)
            except BlockingIOError:
                pass
            next_talk += 0.05
        if slow_cut is None and now >= next_slow:
            try:
                data = slow.recv(max(1, rate // 100))
                if not data:
                    slow_cut = now - start
                slow_bytes += len(data)
            except BlockingIOError:
                pass
            except ConnectionResetError:
                slow_cut = now - start
            next_slow += 0.01
        readable, writable, _ = select.select(fast + [flood, talker], [] if quiet else [flood], [], 0.005)
        for s in readable:
            try:
                data = s.recv(1 << 20)
            except (BlockingIOError, ConnectionResetError):
                continue
            if s is talker:
                talked += data
                while (mark := talked.find(b"#")) >= 0 and (end := talked.find(b";", mark)) >= 0:
                    number = int(talked[mark + 1:end])
                    talked = talked[end + 1:]
                    if number in pending:
                        echoes.append(time.time() - pending.pop(number))
                if talked.find(b"#") < 0:
                    talked = b""
            elif s in fast:
                fast_bytes += len(data)
        if writable:
            try:
                flood.send(chunk)
            except BlockingIOError:
                pass
    elapsed = time.time() - start
    echoes.sort()
    def at(q):
        return echoes[min(len(echoes) - 1, int(q * len(echoes)))] * 1000 if echoes else float("nan")
    cut = "%.1f s" % slow_cut if slow_cut is not None else "never"
    print("talker: %d echoes, %d lost, p50 %.1f ms, p99 %.1f ms, max %.1f ms; fast readers %.1f MB/s each; "
          "slow reader cut: %s, after %d bytes" % (len(echoes), len(pending), at(0.5), at(0.99),
                                                    echoes[-1] * 1000 if echoes else 0,
                                                    fast_bytes / 20 / elapsed / 1e6, cut, slow_bytes))


if __name__ == "__main__":
    main()

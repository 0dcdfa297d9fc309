#!/usr/bin/python3
"""A reconnect storm against the built hub: CLIENTS pages (the trelvana.v1
subprotocol) each BEHIND chunks behind come back at once, while a talker
keeps timing its own chunk's echo.

    storm.py TRELVANA [CLIENTS [BEHIND [THREADS]]]     (10000, 1000, the hub's default)

The pages join, note where the room is, and go; a terminal sends BEHIND
chunks; then every page reconnects at once with ?epoch=&after= and reads
until it has had its whole replay, checked by its exact length and its last
chunk (a gap or a duplicate would change both). Meanwhile the talker sends
a chunk every 20 ms and times each echo. Prints one line per figure: the
time until all were live, replay deliveries per second, the talker's
p50/p99 during the storm, the hub's peak RSS. Raw sockets and one selector,
so that the clients' side is not what is measured; bounded in time.
"""
import base64
import os
import re
import resource
import selectors
import socket
import subprocess
import sys
import threading
import time

LIMIT_S = 300


def start_hub(binary, threads):
    arguments = [binary, "--headless", "--bind", "127.0.0.1", "--port", "0", "--web-port", "0"]
    if threads:
        arguments += ["--threads", threads]
    hub = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    said = b""
    while not re.search(rb"listening for browsers on http://[0-9.]+:(\d+)/", said):
        said += hub.stderr.readline()
    port = int(re.search(rb"listening on [0-9.]+:(\d+)\n", said).group(1))
    web = int(re.search(rb"listening for browsers on http://[0-9.]+:(\d+)/", said).group(1))
    lines = []
    threading.Thread(target=lambda: [lines.append(line) for line in hub.stderr], daemon=True).start()
    hub.said = lines
    return hub, port, web


def upgrade(web, query=""):
    sock = socket.create_connection(("127.0.0.1", web))
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(("GET /ws%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: trelvana.v1\r\n\r\n"
                  % (query, web, key)).encode())
    return sock


def frame(payload):
    """The hub's unmasked frame of `payload` (all of ours are under 64 KiB)."""
    if len(payload) < 126:
        return bytes([0x81, len(payload)]) + payload
    return bytes([0x81, 126]) + len(payload).to_bytes(2, "big") + payload


def answer_and_epoch(sock):
    """Reads the 101 and the epoch message: (epoch, position)."""
    data = b""
    while b"\r\n\r\n" not in data:
        data += sock.recv(4096)
    head, rest = data.split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 101"), head
    while len(rest) < 2 or len(rest) < 2 + rest[1]:
        rest += sock.recv(4096)
    word = rest[2:2 + rest[1]].split(b" ")
    assert word[0] == b"epoch", word
    return word[1].decode(), int(word[2]), rest[2 + rest[1]:]


def main():
    binary = sys.argv[1]
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    behind = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    threads = sys.argv[4] if len(sys.argv) > 4 else ""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    hub, port, web = start_hub(binary, threads)
    try:
        first = upgrade(web)
        epoch, at, _ = answer_and_epoch(first)
        first.close()
        terminal = socket.create_connection(("127.0.0.1", port))
        chunks = [b"storm %06d %s\n" % (number, b"x" * (20 + number % 40)) for number in range(behind)]
        terminal.settimeout(30)
        # One at a time, each echoed before the next: one send, one chunk.
        for chunk in chunks:
            terminal.sendall(chunk)
            echoed = b""
            while len(echoed) < len(chunk):
                echoed += terminal.recv(65536)
            assert echoed == chunk, "the terminal's echo differs"
        replay = b"".join(frame(b"%d\n" % (at + 1 + number) + chunk) for number, chunk in enumerate(chunks))

        # The talker: a chunk every 20 ms, each echo timed, from the storm's start.
        talker = socket.create_connection(("127.0.0.1", port))
        talker.settimeout(30)
        latencies, stop = [], threading.Event()

        def talk():
            number = 0
            while not stop.is_set():
                line = b"talker %d\n" % number
                sent = time.monotonic()
                talker.sendall(line)
                got = b""
                while not got.endswith(line):
                    got += talker.recv(65536)
                latencies.append(time.monotonic() - sent)
                number += 1
                time.sleep(0.02)

        query = "?epoch=%s&after=%d" % (epoch, at)
        selector = selectors.DefaultSelector()
        started = time.monotonic()
        speaker = threading.Thread(target=talk, daemon=True)
        speaker.start()
        pending = {}
        for _ in range(clients):
            sock = upgrade(web, query)
            sock.setblocking(False)
            pending[sock] = bytearray()
            selector.register(sock, selectors.EVENT_READ)
        connected = time.monotonic()
        # Each page's bytes: the 101, the epoch word, then the replay, each
        # piece compared as it comes; what follows it is live.
        done, last = 0, 0.0
        compared = {}
        while done < clients and time.monotonic() - started < LIMIT_S:
            for key, _ in selector.select(1):
                sock = key.fileobj
                got = sock.recv(1 << 20)
                assert got, "the hub closed a page"
                if sock not in compared:
                    buffer = pending[sock]
                    buffer += got
                    end = buffer.find(b"\r\n\r\n")
                    if end < 0 or len(buffer) < end + 6 or len(buffer) < end + 6 + buffer[end + 5]:
                        continue
                    got = bytes(buffer[end + 6 + buffer[end + 5]:])
                    pending[sock] = None
                    compared[sock] = 0
                offset = compared[sock]
                piece = got[:len(replay) - offset]
                assert replay[offset:offset + len(piece)] == piece, "a page's replay differs at byte %d: %r %r" % (offset, piece[:60], replay[offset:offset+60])
                compared[sock] = offset + len(piece)
                if compared[sock] == len(replay):
                    selector.unregister(sock)
                    done += 1
                    last = time.monotonic()
        stop.set()
        speaker.join(5)
        rss = 0
        with open("/proc/%d/status" % hub.pid) as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    rss = int(line.split()[1]) // 1024
        latencies.sort()
        took = last - started
        print("pages resumed: %d of %d, each %d chunks behind, %s I/O threads" % (done, clients, behind,
                                                                                threads or "the default"))
        print("connecting took %.2f s; all live %.2f s after the storm began" % (connected - started, took))
        print("replay deliveries/s: %.0f" % (done * behind / took if took else 0))
        if latencies:
            print("talker echoes: %d, p50 %.1f ms, p99 %.1f ms" % (
                len(latencies), 1000 * latencies[len(latencies) // 2], 1000 * latencies[int(len(latencies) * 0.99)]))
        print("hub peak RSS: %d MiB" % rss)
        for sock in pending:
            sock.close()
        assert done == clients, "not every page resumed within %d s" % LIMIT_S
    finally:
        # The hub's count line: any client it cut, and why.
        hub.send_signal(10)
        time.sleep(0.5)
        print("hub: " + b"".join(hub.said[-1:]).decode().strip())
        hub.terminate()
        hub.wait(30)


if __name__ == "__main__":
    main()

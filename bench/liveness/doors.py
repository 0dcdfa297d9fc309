#!/usr/bin/env python3
"""Attacks on the memory the doors make a hub hold, one hub each, timed by a talker.

    doors.py HUB ATTACK [SECONDS]

Starts HUB headless on loopback (the plain door, and the attack's: TLS, or
the web door without TLS), lets a talker send
a 10-byte line every 50 ms and time its echo, runs ATTACK for SECONDS
(default 20), then closes the attacker's connections and waits 3 s. Prints
one line: the hub's resident memory before, at its peak and after
(/proc/PID/status: VmRSS, VmHWM; VmSize at its peak), the talker's echo p50
and p99, and the hub's tally of refusals and cuts (its SIGUSR1 line).

ATTACK is one of
    pings       50 WebSocket clients ping flat out and never read
    bigframes   2,000 WebSocket clients each send a 1 MiB frame but its last byte
    fragments   400 messages of 16 x 64 KiB fragments, never finished
    headers     2,000 frame headers announcing 1 MiB, one byte of it sent
    hellos      10,000 TLS connections that send a ClientHello and stall
    slowreader  a sender at about 1 MB/s (8 KB chunks) beside one reader at 50 KB/s
                (ends when the reader is cut or SECONDS have passed; prints when and why)

Client frames are masked with the key 0, so that the payload needs no work.
Loopback only; every loop is bounded by SECONDS.
"""
import os
import re
import resource
import selectors
import signal
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

MiB = 1 << 20


def status_of(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "VmSize"):
                fields[key] = int(value.split()[0]) * 1024
    return fields


class Hub:
    def __init__(self, binary, work, door):
        options = []
        if door == "tls":
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                            work + "/key.pem", "-out", work + "/cert.pem", "-days", "1", "-subj", "/CN=localhost"],
                           check=True, capture_output=True)
            options = ["--tls-port", "0", "--tls-cert", work + "/cert.pem", "--tls-key", work + "/key.pem"]
        elif door == "web":
            options = ["--web-port", "0"]  # without TLS: ws://
        self.err = open(work + "/hub.err", "w+b")
        self.process = subprocess.Popen(
            [binary, "--headless", "--bind", "127.0.0.1", "--port", "0"] + options, stderr=self.err)
        self.ports, wanted = {}, {"plain", door}
        for _ in range(200):
            text = self.stderr()
            for door, pattern in (("plain", rb"listening on [\d.]+:(\d+)"),
                                  ("tls", rb"listening for TLS on [\d.]+:(\d+)"),
                                  ("web", rb"listening for browsers on https?://[\d.]+:(\d+)")):
                found = re.search(pattern, text)
                if found:
                    self.ports[door] = int(found.group(1))
            if set(self.ports) == wanted:
                return
            time.sleep(0.05)
        raise SystemExit("doors: the hub did not start: " + self.stderr().decode(errors="replace"))

    def stderr(self):
        self.err.seek(0)
        return self.err.read()

    def tally(self):
        before = self.stderr().count(b"clients connected")
        self.process.send_signal(signal.SIGUSR1)
        for _ in range(50):
            lines = [l for l in self.stderr().splitlines() if b"clients connected" in l]
            if len(lines) > before:
                return lines[-1].decode(errors="replace").removeprefix("trelvana: ")
            time.sleep(0.05)
        return "no status line"

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class Talker(threading.Thread):
    """A 10-byte line every 50 ms over plain TCP, each echo timed."""

    def __init__(self, port, end):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.end, self.echoes, self.lost = end, [], 0

    def run(self):
        buffer, n = b"", 0
        while time.monotonic() < self.end:
            line = b"talk %04d\n" % (n % 10000)
            n += 1
            sent = time.monotonic()
            self.sock.sendall(line)
            self.sock.settimeout(2.0)
            try:
                while line not in buffer:
                    got = self.sock.recv(65536)
                    if not got:
                        return
                    buffer = buffer[-4096:] + got
                self.echoes.append(time.monotonic() - sent)
                buffer = buffer[buffer.find(line) + len(line):]
            except socket.timeout:
                self.lost += 1
            time.sleep(max(0.0, sent + 0.05 - time.monotonic()))

    def summary(self):
        if not self.echoes:
            return "no echo"
        ordered = sorted(self.echoes)
        p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
        return "echo p50 %.1f ms p99 %.1f ms (%d, %d lost)" % (
            statistics.median(ordered) * 1000, p99 * 1000, len(ordered), self.lost)


class Sampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak_size, self.running = pid, 0, True

    def run(self):
        while self.running:
            try:
                self.peak_size = max(self.peak_size, status_of(self.pid)["VmSize"])
            except (OSError, KeyError):
                return
            time.sleep(0.1)


def ws_connect(port, receive_buffer=None):
    s = socket.socket()
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" % port)
    answer = b""
    s.settimeout(10)
    while b"\r\n\r\n" not in answer:
        got = s.recv(4096)
        if not got:
            raise SystemExit("doors: the web door closed during the upgrade")
        answer += got
    if not answer.startswith(b"HTTP/1.1 101"):
        raise SystemExit("doors: no upgrade: " + answer.split(b"\r\n")[0].decode(errors="replace"))
    return s


def header(opcode, length, fin=True):
    """A masked frame's header, mask key 0."""
    first = bytes([(0x80 if fin else 0) | opcode])
    if length < 126:
        return first + bytes([0x80 | length]) + b"\0\0\0\0"
    if length < 1 << 16:
        return first + bytes([0x80 | 126]) + struct.pack("!H", length) + b"\0\0\0\0"
    return first + bytes([0x80 | 127]) + struct.pack("!Q", length) + b"\0\0\0\0"


def send_all_nonblocking(sockets, pieces, end):
    """Each socket sends its pieces in order, as far as the hub takes them before `end`."""
    pending = {s: [memoryview(p) for p in pieces] for s in sockets}
    for s in sockets:
        s.setblocking(False)
    while pending and time.monotonic() < end:
        progressed = False
        for s in list(pending):
            queue = pending[s]
            try:
                sent = s.send(queue[0])
                progressed = True
                queue[0] = queue[0][sent:]
                if not queue[0]:
                    queue.pop(0)
                if not queue:
                    del pending[s]
            except BlockingIOError:
                pass
            except OSError:
                del pending[s]
        if not progressed:
            time.sleep(0.01)


def attack_pings(hub, end, clients):
    sockets = [ws_connect(hub.ports["web"], 4096) for _ in range(50)]
    clients += sockets
    burst = (header(9, 125) + b"p" * 125) * 64
    left = {s: memoryview(burst) for s in sockets}  # a send may end inside a frame
    for s in sockets:
        s.setblocking(False)
    while left and time.monotonic() < end:
        stuck = 0
        for s in list(left):
            try:
                left[s] = left[s][s.send(left[s]):] or memoryview(burst)
            except BlockingIOError:
                stuck += 1
            except OSError:
                del left[s]
        if stuck == len(left):
            time.sleep(0.01)


def attack_bigframes(hub, end, clients):
    for _ in range(2000):
        if time.monotonic() >= end:
            break
        s = ws_connect(hub.ports["web"])
        clients.append(s)
    send_all_nonblocking(clients, [header(2, MiB), bytes(MiB - 1)], end)
    time.sleep(max(0.0, end - time.monotonic()))


def attack_fragments(hub, end, clients):
    for _ in range(400):
        clients.append(ws_connect(hub.ports["web"]))
    piece = bytes(64 << 10)
    frames = [header(2, len(piece), fin=False) + piece] + [header(0, len(piece), fin=False) + piece] * 15
    send_all_nonblocking(clients, frames, end)
    time.sleep(max(0.0, end - time.monotonic()))


def attack_headers(hub, end, clients):
    for _ in range(2000):
        s = ws_connect(hub.ports["web"])
        s.sendall(header(2, MiB) + b"x")
        clients.append(s)
    time.sleep(max(0.0, end - time.monotonic()))


def attack_hellos(hub, end, clients):
    context = ssl.create_default_context()
    context.check_hostname, context.verify_mode = False, ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    try:
        context.wrap_bio(incoming, outgoing, server_hostname="localhost").do_handshake()
    except ssl.SSLWantReadError:
        pass
    hello = outgoing.read()
    for _ in range(10000):
        if time.monotonic() >= end:
            break
        s = socket.create_connection(("127.0.0.1", hub.ports["tls"]))
        s.sendall(hello)
        clients.append(s)
    time.sleep(max(0.0, end - time.monotonic()))


def attack_slowreader(hub, end, clients):
    sender = socket.create_connection(("127.0.0.1", hub.ports["plain"]))
    reader = socket.socket()
    reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    reader.connect(("127.0.0.1", hub.ports["plain"]))
    clients += [sender, reader]
    sender.setblocking(False)
    reader.setblocking(False)
    chunk, start, sent, read = os.urandom(8192), time.monotonic(), 0, 0
    drained, cut = 0, None
    while time.monotonic() < end and cut is None:
        now = time.monotonic() - start
        while sent < now * 1_000_000:
            try:
                sender.send(chunk)
            except BlockingIOError:
                break
            sent += len(chunk)
        try:
            while True:  # the sender's own echo, read as fast as it comes
                if not sender.recv(1 << 20):
                    break
        except BlockingIOError:
            pass
        while read < now * 50_000:
            try:
                got = reader.recv(int(now * 50_000 - read) or 1)
            except BlockingIOError:
                break
            except ConnectionResetError:
                cut = now
                break
            if not got:
                cut = now
                break
            read += len(got)
        time.sleep(0.01)
        drained = read
    print("slow reader: %s; took %.1f MB; sender offered %.1f MB" % (
        "cut at %.1f s" % cut if cut is not None else "not cut", drained / 1e6, sent / 1e6), flush=True)


ATTACKS = {name.removeprefix("attack_"): f for name, f in globals().items() if name.startswith("attack_")}


def main():
    if len(sys.argv) < 3 or sys.argv[2] not in ATTACKS:
        raise SystemExit(__doc__)
    binary, name = os.path.realpath(sys.argv[1]), sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 20.0
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    with tempfile.TemporaryDirectory() as work:
        door = {"hellos": "tls", "slowreader": "plain"}.get(name, "web")
        hub = Hub(binary, work, door)
        try:
            time.sleep(0.5)
            before = status_of(hub.process.pid)["VmRSS"]
            start = time.monotonic()
            talker = Talker(hub.ports["plain"], start + seconds + 3)
            talker.start()
            sampler = Sampler(hub.process.pid)
            sampler.start()
            clients = []
            ATTACKS[name](hub, start + seconds, clients)
            attacked = time.monotonic() - start
            peak = status_of(hub.process.pid)
            tally = hub.tally()
            for s in clients:
                s.close()
            talker.join()
            time.sleep(max(0.0, start + seconds + 3 - time.monotonic()))
            after = status_of(hub.process.pid)["VmRSS"]
            sampler.running = False
            print("%s: %.0f s; RSS %.0f MB, peak %.0f MB, after %.0f MB; VmSize peak %.0f MB; %s; %s" % (
                name, attacked, before / 1e6, peak["VmHWM"] / 1e6, after / 1e6, sampler.peak_size / 1e6,
                talker.summary(), tally), flush=True)
        finally:
            hub.stop()


if __name__ == "__main__":
    main()

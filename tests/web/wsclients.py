#!/usr/bin/python3
"""WebSocket clients for the web endpoint's tests: a real client library
(python3-websockets) where a browser's behaviour is wanted, and raw frames
where the test needs a client that breaks the protocol.

    wsclients.py room PLAIN WEB      a WebSocket client and a plain one in one room
    wsclients.py secure-room PLAIN WEB   the same over TLS (wss), the certificate unchecked
    wsclients.py breach WEB CASE     a raw client that breaks the protocol one way
    wsclients.py origin WEB ORIGIN   the status an upgrade from ORIGIN gets ('' for none)
    wsclients.py host WEB HOST ORIGIN   the status an upgrade naming HOST gets, from ORIGIN
    wsclients.py reader WEB TOTAL RATE READS   a slow (or, READS=0, stalled) reader
    wsclients.py silent WEB SECONDS  a raw client that never answers a ping
    wsclients.py probes WEB SCHEME COUNT REQUEST END   health checks: COUNT connections
                                     (http or https) that send REQUEST, maybe none of it,
                                     and end with a FIN (END=close) or a reset (END=reset)
    wsclients.py oversized WEB BYTES FRAGMENTS TRIES [wss]   a message of BYTES in FRAGMENTS,
                                     TRIES times: the close codes the client saw, with their counts
    wsclients.py pings WEB COUNT     a raw client that pings COUNT times before it reads: the pongs
                                     it then gets, and whether the last answers the last ping
    wsclients.py unfinished WEB COUNT   COUNT raw clients that each send a 1 MiB frame but its last
                                     byte and never read: how many the hub ended within 20 s
    wsclients.py post WEB MIB        a request with a body of MIB MiB: whether it all went, the
                                     answer's status, and whether the end was orderly

Each prints what it saw, one fact a line, for the test to compare.
"""
import asyncio
import base64
import hashlib
import os
import socket
import ssl
import struct
import sys
import time

import websockets


def show(message):
    kind = "text" if isinstance(message, str) else "binary"
    data = message.encode() if isinstance(message, str) else message
    print(kind, data.hex(), flush=True)
    return data


def endpoint(port, secure):
    """The hub's WebSocket URL and, over TLS, a context that takes its certificate unchecked."""
    context = None
    if secure:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    return "%s://127.0.0.1:%d/ws" % ("wss" if secure else "ws", port), context


async def room(plain_port, web_port, secure=False):
    plain = socket.create_connection(("127.0.0.1", plain_port))
    url, context = endpoint(web_port, secure)
    async with websockets.connect(url, max_size=None, ssl=context) as ws:
        streams = {"ws": b"", "plain": b""}

        async def expect(count):
            for _ in range(count):
                streams["ws"] += show(await asyncio.wait_for(ws.recv(), 10))

        def plain_until(size):
            plain.settimeout(10)
            while len(streams["plain"]) < size:
                streams["plain"] += plain.recv(65536)

        await ws.send("hello from ws\n")
        await ws.send(["frag", "mented\n"])
        await ws.send(b"bytes that are text\n")
        await expect(3)
        plain.sendall(b"\xff\xfenot text\n")
        await expect(1)
        await ws.send("%")
        await expect(1)
        plain_until(len(streams["ws"]))
        print("same", streams["ws"] == streams["plain"], flush=True)
        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, 10)
        print("pong", flush=True)


async def oversized(port, size, fragments, tries, secure):
    """The close code a real client sees for a message too long, sent in fragments."""
    codes = {}
    piece = b"x" * (size // fragments)
    url, context = endpoint(port, secure)
    for _ in range(tries):
        ws = await websockets.connect(url, max_size=None, close_timeout=5, ssl=context)
        try:
            await ws.send([piece] * fragments)
            await asyncio.wait_for(ws.wait_closed(), 10)
        except websockets.ConnectionClosed:
            pass
        await asyncio.wait_for(ws.wait_closed(), 10)
        codes[ws.close_code] = codes.get(ws.close_code, 0) + 1
    print("closes", " ".join("%s:%d" % (code, count) for code, count in sorted(codes.items())), flush=True)


def upgrade(port, origin=None, host=None):
    """A raw client's opening handshake; returns the socket and the status."""
    raw = socket.create_connection(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    request = ("GET /ws HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n" % ("127.0.0.1:%d" % port if host is None else host, key))
    if origin:
        request += "Origin: %s\r\n" % origin
    answer = b""
    raw.settimeout(10)
    try:
        raw.sendall((request + "\r\n").encode())
        while b"\r\n\r\n" not in answer:
            got = raw.recv(4096)
            if not got:
                break
            answer += got
    except (BrokenPipeError, ConnectionResetError):
        pass  # refused at the door: status 0
    status = int(answer.split(b" ")[1]) if answer.startswith(b"HTTP/1.1 ") else 0
    if status == 101:
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        assert b"Sec-WebSocket-Accept: " + accept + b"\r\n" in answer, answer
    return raw, status, answer[answer.find(b"\r\n\r\n") + 4:]


def frame(opcode, payload, fin=True, mask=True, rsv=0):
    head = bytes([(0x80 if fin else 0) | rsv << 4 | opcode])
    length = len(payload)
    bit = 0x80 if mask else 0
    if length < 126:
        head += bytes([bit | length])
    elif length < 1 << 16:
        head += bytes([bit | 126]) + struct.pack("!H", length)
    else:
        head += bytes([bit | 127]) + struct.pack("!Q", length)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def split_frames(data):
    """The whole server frames at the start of data, as (opcode, payload), and the rest."""
    frames = []
    while len(data) >= 2:
        length, at = data[1] & 0x7f, 2
        # A read may end inside the extended length itself.
        if length == 126:
            if len(data) < 4:
                break
            length, at = struct.unpack("!H", data[2:4])[0], 4
        elif length == 127:
            if len(data) < 10:
                break
            length, at = struct.unpack("!Q", data[2:10])[0], 10
        if len(data) < at + length:
            break
        frames.append((data[0] & 0x0f, data[at:at + length]))
        data = data[at + length:]
    return frames, data


def read_frames(raw, rest, until_close=True, seconds=10):
    """Server frames as (opcode, payload) until a close frame or the end."""
    data, frames, deadline = rest, [], time.monotonic() + seconds
    raw.settimeout(1)
    while time.monotonic() < deadline:
        whole, data = split_frames(data)
        frames += whole
        if until_close and any(opcode == 8 for opcode, _ in whole):
            return frames, False
        try:
            got = raw.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            return frames, True
        if not got:
            return frames, False
        data += got
    return frames, False


BREACHES = {
    "unmasked": lambda: frame(1, b"hello", mask=False),
    "reserved bit": lambda: frame(1, b"hello", rsv=4),
    "unknown opcode": lambda: frame(3, b"hello"),
    "continuation first": lambda: frame(0, b"hello"),
    "text inside a fragmented message": lambda: frame(1, b"a", fin=False) + frame(1, b"b"),
    "long ping": lambda: frame(9, b"p" * 126),
    "fragmented ping": lambda: frame(9, b"p", fin=False),
    "close with 1005": lambda: frame(8, struct.pack("!H", 1005)),
    "close with a one-byte payload": lambda: frame(8, b"\x03"),
    "not UTF-8": lambda: frame(1, b"caf\xc3"),
    "close with a reason not UTF-8": lambda: frame(8, struct.pack("!H", 1000) + b"caf\xc3"),
    "UTF-8 split across fragments, then bad": lambda: frame(1, b"caf\xc3", fin=False) + frame(0, b"\xa9\xff"),
    # The hub judges a frame's length by its header, and closes before its
    # payload has come: only a little of that is sent, so that nothing the
    # hub never read turns its close into a reset.
    "over 1 MiB": lambda: frame(2, b"x" * ((1 << 20) + 1))[:200],
    "over 1 MiB in fragments": lambda: (frame(2, b"x" * (1 << 19), fin=False)
                                        + frame(0, b"x" * ((1 << 19) + 1))[:200]),
}


def breach(port, case):
    raw, status, rest = upgrade(port)
    try:
        raw.sendall(BREACHES[case]())
    except (BrokenPipeError, ConnectionResetError):
        pass  # the hub has closed already; its close frame may still be read
    frames, reset = read_frames(raw, rest)
    closes = [payload for opcode, payload in frames if opcode == 8]
    code = struct.unpack("!H", closes[0][:2])[0] if closes and len(closes[0]) >= 2 else 0
    # After its close the hub says nothing more, and ends the connection.
    raw.settimeout(5)
    try:
        ended = raw.recv(1) == b""
    except (ConnectionResetError, socket.timeout):
        ended = True
    print("status", status, "close", code, "data frames", sum(1 for o, _ in frames if o in (1, 2)),
          "ended", ended, flush=True)


def pings(port, count):
    raw, status, rest = upgrade(port)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    raw.sendall(b"".join(frame(9, b"%08d" % i) for i in range(count)))
    time.sleep(1)
    frames, _ = read_frames(raw, rest, until_close=False, seconds=3)
    pongs = [payload for opcode, payload in frames if opcode == 10]
    print("pongs", len(pongs), "last answered", bool(pongs) and pongs[-1] == b"%08d" % (count - 1), flush=True)


def unfinished(port, count):
    unfinished_frame = frame(2, b"x" * (1 << 20))[:-1]
    clients = []
    for _ in range(count):
        raw, status, rest = upgrade(port)
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        try:
            raw.sendall(unfinished_frame)
        except OSError:
            pass  # ended by the hub already
        clients.append(raw)
    deadline = time.monotonic() + 20
    ended = 0
    while time.monotonic() < deadline:
        ended = sum(1 for raw in clients if raw.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] in (7, 8))
        if ended:
            break
        time.sleep(0.2)
    print("ended", "some" if ended else "none", flush=True)


def post(port, mib):
    raw = socket.create_connection(("127.0.0.1", port))
    body = b"x" * (mib << 20)
    sent = True
    try:
        raw.sendall(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    except OSError:
        sent = False
    answer, orderly = b"", True
    raw.settimeout(10)
    try:
        while got := raw.recv(65536):
            answer += got
    except OSError:
        orderly = False
    status = int(answer.split(b" ")[1]) if answer.startswith(b"HTTP/1.1 ") else 0
    print("sent", sent, "status", status, "orderly", orderly, flush=True)


def origin(port, value):
    raw, status, _ = upgrade(port, value or None)
    print("status", status, flush=True)


def reader(port, total, rate, reads):
    raw, status, rest = upgrade(port)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    raw.sendall(frame(1, b"ready\n"))
    digest, got, data = hashlib.sha1(), 0, rest
    raw.settimeout(20)
    try:
        while got < total:
            if not reads:
                if raw.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] == 7:
                    break
                time.sleep(0.1)
                continue
            piece = raw.recv(65536)
            if not piece:
                break
            time.sleep(len(piece) / rate)
            whole, data = split_frames(data + piece)
            for opcode, payload in whole:
                if opcode in (1, 2):
                    digest.update(payload)
                    got += len(payload)
    except (ConnectionResetError, socket.timeout):
        pass
    print(got, digest.hexdigest(), flush=True)


def silent(port, seconds):
    raw, status, rest = upgrade(port)
    start = time.monotonic()
    frames, reset = read_frames(raw, rest, until_close=False, seconds=seconds)
    pings = [f for f in frames if f[0] == 9]
    print("pings", len(pings), "ended after", int(time.monotonic() - start), flush=True)


def probes(port, scheme, count, request, end):
    """What a load balancer's health check does: connect, maybe begin a
    request, and go. Each goes before the next is made."""
    for _ in range(count):
        raw = socket.create_connection(("127.0.0.1", port))
        if scheme == "https":
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            # TLS 1.2: no session tickets come after the handshake, which,
            # left unread, would turn the close into a reset.
            context.maximum_version = ssl.TLSVersion.TLSv1_2
            raw = context.wrap_socket(raw) if request else raw
        if request:
            raw.sendall(request.encode())
        if end == "reset":
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        raw.close()
    print("probes", count, flush=True)


def main():
    what, port = sys.argv[1], int(sys.argv[2])
    if what in ("room", "secure-room"):
        asyncio.run(room(port, int(sys.argv[3]), what == "secure-room"))
    elif what == "breach":
        breach(port, sys.argv[3])
    elif what == "origin":
        origin(port, sys.argv[3])
    elif what == "host":
        raw, status, _ = upgrade(port, sys.argv[4] or None, sys.argv[3])
        print("status", status, flush=True)
    elif what == "reader":
        reader(port, int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1")
    elif what == "oversized":
        asyncio.run(oversized(port, int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6:] == ["wss"]))
    elif what == "pings":
        pings(port, int(sys.argv[3]))
    elif what == "unfinished":
        unfinished(port, int(sys.argv[3]))
    elif what == "post":
        post(port, int(sys.argv[3]))
    elif what == "silent":
        silent(port, float(sys.argv[3]))
    elif what == "probes":
        probes(port, sys.argv[3], int(sys.argv[4]), sys.argv[5], sys.argv[6])


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Several plain senders talk at once, each in many short writes, to one
receiver on a door of the hub; the receiver's bytes, taken apart by sender,
must be each sender's bytes exactly: nothing lost, doubled or out of order
where the hub put many chunks of one pass into one send.

    burst.py DOOR PLAIN_PORT DOOR_PORT   DOOR: plain, tls or ws (DOOR_PORT the
                                         door's port; for plain, PLAIN_PORT again)

Each sender writes only letters of its own, so that its part of the stream
is its letters; a sender pauses now and then so that the hub's passes hold
runs of chunks from all of them. Prints "same N" for each sender (N bytes)
or what differed.
"""
import asyncio
import socket
import ssl
import sys
import time

import websockets

SENDERS = 4
WRITES = 1500
DEADLINE = 30


def letters(sender):
    return [chr(ord("a") + 6 * sender + i).encode() for i in range(6)]


def stream_of(sender):
    """What a sender writes, as its writes: short ones of 1 to 9 bytes."""
    alphabet = letters(sender)
    writes, n = [], 0
    for w in range(WRITES):
        size = 1 + (w * 7 + sender) % 9
        writes.append(b"".join(alphabet[(n + i) % 6] for i in range(size)))
        n += size
    return writes


def send_all(port):
    senders = [socket.create_connection(("127.0.0.1", port)) for _ in range(SENDERS)]
    for s in senders:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    time.sleep(0.3)  # every sender listed before anyone speaks
    streams = [stream_of(k) for k in range(SENDERS)]
    for w in range(WRITES):
        for k, s in enumerate(senders):
            s.sendall(streams[k][w])
        if w % 50 == 49:
            time.sleep(0.002)
    return senders, [b"".join(writes) for writes in streams]


def verdict(received, expected):
    for k, want in enumerate(expected):
        own = set(letters(k))
        got = bytes(b for b in received if bytes([b]) in own)
        if got == want:
            print("same", len(want))
        else:
            at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
            print("sender %d differs at %d: %d bytes of %d" % (k, at, len(got), len(want)))


def read_stream(receive, total):
    received = bytearray()
    end = time.monotonic() + DEADLINE
    while len(received) < total and time.monotonic() < end:
        data = receive()
        if not data:
            break
        received += data
    return bytes(received)


def byte_door(plain_port, port, secure):
    raw = socket.create_connection(("127.0.0.1", port))
    receiver = raw
    if secure:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        receiver = context.wrap_socket(raw, server_hostname="localhost")
        receiver.sendall(b"READY")  # the handshake done, and the receiver listed
        time.sleep(0.3)
    receiver.settimeout(DEADLINE)
    senders, expected = send_all(plain_port)
    total = sum(map(len, expected))
    if secure:
        total += len(b"READY")
    verdict(read_stream(lambda: receiver.recv(65536), total), expected)
    for s in senders:
        s.close()
    receiver.close()


async def web_door(plain_port, port):
    async with websockets.connect("ws://127.0.0.1:%d/ws" % port, max_size=None) as ws:
        await ws.send("READY")
        await asyncio.sleep(0.3)
        senders, expected = await asyncio.get_running_loop().run_in_executor(None, send_all, plain_port)
        total = sum(map(len, expected)) + len("READY")
        received = bytearray()
        end = time.monotonic() + DEADLINE
        while len(received) < total and time.monotonic() < end:
            message = await asyncio.wait_for(ws.recv(), DEADLINE)
            received += message.encode() if isinstance(message, str) else message
        verdict(bytes(received), expected)
        for s in senders:
            s.close()


def main():
    door, plain_port, port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    if door == "ws":
        asyncio.run(web_door(plain_port, port))
    else:
        byte_door(plain_port, port, door == "tls")


if __name__ == "__main__":
    main()

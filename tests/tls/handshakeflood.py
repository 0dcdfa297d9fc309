#!/usr/bin/env python3
"""A flood of TLS handshakes begun and never finished, in waves.

    handshakeflood.py TLSPORT SECONDS N

Opens N connections to 127.0.0.1:TLSPORT, sends each the same ClientHello
(the hub answers every one with its costly part: key exchange, certificate,
signature), reads what comes back and never finishes; prints "begun N" once
a wave's connections are all open. Once the hub has let every one of a wave
go (the handshake limit), the next wave starts, until SECONDS have passed
(one wave at least). Ends with one line: waves, handshakes begun, and how
many of them the hub reset. The TLS tests and bench/liveness both run it.
"""
import resource
import selectors
import socket
import ssl
import sys
import time


def client_hello():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    try:
        context.wrap_bio(incoming, outgoing, server_hostname="localhost").do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def wave(port, count, hello, deadline):
    watched = selectors.DefaultSelector()
    for _ in range(count):
        flooding = socket.create_connection(("127.0.0.1", port))
        flooding.sendall(hello)
        flooding.setblocking(False)
        watched.register(flooding, selectors.EVENT_READ)
    print("begun", count, flush=True)
    resets, open_ = 0, count
    while open_ and time.monotonic() < deadline:
        for key, _ in watched.select(0.5):
            try:
                if key.fileobj.recv(65536):
                    continue
            except BlockingIOError:
                continue
            except ConnectionResetError:
                resets += 1
            watched.unregister(key.fileobj)
            key.fileobj.close()
            open_ -= 1
    for key in list(watched.get_map().values()):
        key.fileobj.close()
    return resets


def main():
    port, seconds, count = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    hello = client_hello()
    end = time.monotonic() + seconds
    waves = begun = resets = 0
    while waves == 0 or time.monotonic() < end:
        waves += 1
        begun += count
        resets += wave(port, count, hello, max(end, time.monotonic()) + 15)
    print("handshake flood: %d waves, %d begun, %d reset by the hub" % (waves, begun, resets))


if __name__ == "__main__":
    main()

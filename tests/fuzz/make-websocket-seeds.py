#!/usr/bin/env python3
"""Writes seeds for the WebSocket target: an upgrade request, then sessions
in the input format FuzzedDataProvider reads (strings from the front,
numbers from the back), each aimed at one rule of framing or assembly."""

import pathlib
import struct
import sys

REQUEST = (b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
# The page's, coming back: its subprotocol and where it was.
PAGE_REQUEST = REQUEST.replace(b"GET /ws ", b"GET /ws?epoch=0123abcd&after=7 ").replace(
    b"\r\n\r\n", b"\r\nSec-WebSocket-Protocol: chat, trelvana.v1\r\n\r\n")


class Session:
    def __init__(self, request=REQUEST):
        self.request = request
        self.front, self.back = bytearray(), []
        for byte in b"\x12\x34\x56\x78":  # the mask key
            self.number(byte, 255)
        self.number(0, 2)  # no frames behind the request
        self.number(len(request) - 1, len(request) - 1)  # the request in one piece
        self.number(0, 255)  # its answer sent whole

    def number(self, value, largest):
        count = (largest.bit_length() + 7) // 8
        self.back.extend(value.to_bytes(count, "big"))

    def string(self, data):
        for byte in data:
            self.front += b"\\\\" if byte == 0x5C else bytes([byte])
        self.front += b"\\x"

    def frame(self, opcode, payload, fin=True):
        self.number(3, 7)
        self.number(opcode | (0 if fin else 0x10), 255)
        self.number(1, 7)  # a short payload, from the front
        self.string(payload)
        self.number(1, 15)  # sent whole
        return self

    def probe(self):
        self.number(1, 7)
        return self

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.back))


def seeds():
    yield "text-then-close", Session().frame(1, b"hello").frame(8, struct.pack("!H", 1000))
    yield "close-with-a-code-none-may-send", Session().frame(8, struct.pack("!H", 1005))
    yield "fragments-with-a-ping-between", Session().frame(1, b"caf\xc3", fin=False).frame(9, b"p").frame(0, b"\xa9")
    yield "probe-and-pong", Session().probe().frame(10, b"").frame(2, b"\x00\xff")
    yield "page-protocol-coming-back", Session(PAGE_REQUEST).frame(1, b"hello").probe().frame(10, b"")


def main(directory):
    out = pathlib.Path(directory)
    out.mkdir(parents=True, exist_ok=True)
    for name, session in seeds():
        (out / name).write_bytes(session.request + session.bytes())


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent / "corpus" / "websocket")

#!/usr/bin/env python3
"""Writes the fuzz target's seed corpus: a few sessions spelled out in the
input format that FuzzedDataProvider reads (strings from the front, numbers
from the back), each aimed at one rule of the relay or the log."""

import pathlib
import sys

MAX_LINES = 200


class Session:
    def __init__(self, faults):
        self.front, self.back = bytearray(), []
        self.text, self.width = b"", 64
        self.number(len(faults), 4)
        for fault in faults:  # 0 healthy, 1 closed, 2 failing
            self.number(fault, 2)

    def number(self, value, largest):
        """An integral in [0, largest], consumed from the back, high byte first."""
        count = (largest.bit_length() + 7) // 8  # none for a range of one value
        self.back.extend(value.to_bytes(count, "big"))

    def string(self, data):
        for byte in data:
            self.front += b"\\\\" if byte == 0x5C else bytes([byte])
        self.front += b"\\x"  # a backslash before anything else ends it

    def rows(self, line):
        return max(1, -(-len(line) // self.width))

    def count(self):
        lines = self.text.split(b"\r\n")
        if lines[-1] == b"":
            lines.pop()
        return sum(self.rows(line) for line in lines)

    def relay(self, chunk):
        if not chunk or chunk[:1] == b"%":
            return
        ends = not self.text or self.text.endswith(b"\r\n")
        self.text += chunk + b"\r\n" if ends else b"\r\n" + chunk
        if self.count() > MAX_LINES:
            self.text = b""

    def send(self, data, pieces=None):
        self.number(0, 4)
        self.string(data)
        at = 0
        for length in pieces or [len(data)]:
            self.number(length - 1, len(data) - at - 1)
            self.relay(data[at:at + length])
            at += length
        assert at == len(data)

    def history(self, tail=b""):
        self.number(1, 4)
        self.string(tail)

    def empty_read(self):
        self.number(2, 4)

    def edit(self, position, removed, inserted):
        self.number(3, 4)
        self.number(position, len(self.text))
        self.number(removed, len(self.text) - position)
        self.string(inserted)
        self.text = self.text[:position] + inserted + self.text[position + removed:]

    def set_width(self, width):
        self.number(4, 4)
        self.number(width - 1, 127)
        self.width = width

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.back))


def seeds():
    s = Session([0, 1, 2])
    s.send(b"a"), s.send(b"b"), s.history()
    yield "two-messages-then-history", s

    s = Session([0, 0])
    s.send(b"ab\0cd", [2, 3]), s.send(b"x\ry\nz"), s.empty_read(), s.history(b"ignored")
    yield "nul-lone-breaks-empty-read", s

    s = Session([0])
    for _ in range(100):
        s.send(b"m\r\n")
    s.history(), s.send(b"n"), s.history()
    yield "crlf-chunks-past-200", s

    s = Session([0, 2])
    s.send(b"l\r\n" * 250), s.history()
    yield "250-lines-in-one-chunk", s

    s = Session([0])
    s.send(b"hello"), s.edit(2, 1, b"\r\n"), s.history(), s.edit(len(s.text), 0, b"typed"), s.send(b"x")
    s.history()
    yield "operator-edits", s

    s = Session([0, 1])
    s.set_width(1)
    for _ in range(30):
        s.send(b"abcdefgh")
    s.set_width(128), s.history()
    yield "narrow-then-wide", s

    s = Session([0, 0, 0, 0])
    s.send(b"ab%cd", [2, 3]), s.send(b"%", [1]), s.history()
    yield "percent-split-into-a-request", s


def main(directory):
    out = pathlib.Path(directory)
    out.mkdir(parents=True, exist_ok=True)
    for name, session in seeds():
        (out / name).write_bytes(session.bytes())


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent / "corpus" / "relay_log")

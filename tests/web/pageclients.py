#!/usr/bin/python3
"""The page's subprotocol, trelvana.v1, with a real client library
(python3-websockets) against the built hub (TRELVANA_BINARY):

    pageclients.py CASE THREADS

Each case starts its own hub, speaks to it and raises on anything amiss;
it prints "ok" when all it saw was right (exit status 1 otherwise).
"""
import asyncio
import sys

import websockets

import pagehub
from pagehub import Hub, Nats, Terminal

PROTOCOL = "trelvana.v1"
WAIT = 10


class Page:
    """A client of the protocol: what it was told, in order."""

    def __init__(self, ws):
        self.ws = ws
        self.epoch = None
        self.position = None
        self.chunks = []   # (position, bytes)
        self.missed = []   # each missed line's count, None when not known

    @classmethod
    async def open(cls, hub, epoch=None, after=None):
        query = "" if epoch is None else "?epoch=%s&after=%d" % (epoch, after)
        ws = await websockets.connect(hub.url(query), subprotocols=[PROTOCOL], max_size=None)
        assert ws.subprotocol == PROTOCOL, ws.subprotocol
        page = cls(ws)
        word = await page.next()
        parts = word.split(b" ")
        assert parts[0] == b"epoch" and len(parts) == 3, word
        page.epoch, page.position = parts[1].decode(), int(parts[2])
        return page

    async def next(self):
        message = await asyncio.wait_for(self.ws.recv(), WAIT)
        return message.encode() if isinstance(message, str) else message

    async def take(self, count):
        """Reads until `count` more chunks came; the hub's words are noted."""
        wanted = len(self.chunks) + count
        while len(self.chunks) < wanted:
            message = await self.next()
            if message[:1].isdigit():
                line, chunk = message.split(b"\n", 1)
                position = int(line)
                assert position > self.position, "position %d after %d" % (position, self.position)
                self.position = position
                self.chunks.append((position, chunk))
            else:
                parts = message.split(b" ")
                assert parts[0] == b"missed" and len(parts) <= 2, message
                self.missed.append(int(parts[1]) if len(parts) == 2 else None)

    async def nothing_more(self):
        try:
            message = await asyncio.wait_for(self.ws.recv(), 0.3)
        except asyncio.TimeoutError:
            return
        raise AssertionError("nothing more was due, yet came %r" % message)

    def bodies(self):
        return [chunk for _, chunk in self.chunks]


async def away_and_back(hub, terminal, before, meanwhile, resume=lambda page: (page.epoch, page.position)):
    """A page sees `before` chunks, goes, `meanwhile` are sent, it comes back."""
    page = await Page.open(hub)
    sent = terminal.lines(0, before)
    await page.take(before)
    assert page.bodies() == sent
    await page.ws.close()
    missed = terminal.lines(before, meanwhile)
    epoch, after = resume(page)
    back = await Page.open(hub, epoch, after)
    return page, back, sent, missed


async def plain_clients_unchanged():
    # No subprotocol, or only others: exactly the chunks, as before, text
    # when UTF-8, a history reply included.
    hub = Hub()
    terminal = Terminal(hub)
    log = b""
    for offered in (None, ["chat", "superchat"]):
        ws = await websockets.connect(hub.url(), subprotocols=offered, max_size=None)
        assert ws.subprotocol is None, ws.subprotocol
        chunks = [b"hello\n", b"\xff\x00binary", "caf\u00e9".encode()]
        for chunk in chunks:
            terminal.relayed(chunk)
            log += chunk + b"\r\n"
        reply = b"00000000000000@" + log
        terminal.asked_history(reply)
        got = [await asyncio.wait_for(ws.recv(), WAIT) for _ in range(4)]
        assert got == ["hello\n", b"\xff\x00binary", "caf\u00e9", reply], got
        await ws.close()
    hub.stop()


async def positions_and_history():
    # Every delivery takes the next position, a history reply included.
    hub = Hub()
    terminal = Terminal(hub)
    page = await Page.open(hub)
    assert page.position == 0, page.position
    sent = terminal.lines(0, 3)
    terminal.sock.sendall(b"%")
    await page.take(4)
    assert [position for position, _ in page.chunks] == [1, 2, 3, 4], page.chunks
    assert page.bodies()[:3] == sent
    assert page.bodies()[3] == b"00000000000000@" + b"".join(chunk + b"\r\n" for chunk in sent)
    # A page that joins later starts where the room is.
    other = await Page.open(hub)
    assert (other.epoch, other.position) == (page.epoch, 4), (other.epoch, other.position)
    hub.stop()


async def resume_exactly():
    hub = Hub()
    terminal = Terminal(hub)
    _, back, _, missed = await away_and_back(hub, terminal, 5, 7)
    await back.take(7)
    assert back.bodies() == missed and back.missed == [], (back.chunks, back.missed)
    live = terminal.lines(12, 3)
    await back.take(3)
    assert back.bodies() == missed + live
    assert [position for position, _ in back.chunks] == list(range(6, 16))
    hub.stop()


async def resume_at_the_head():
    hub = Hub()
    terminal = Terminal(hub)
    _, back, _, _ = await away_and_back(hub, terminal, 4, 0)
    await back.nothing_more()
    live = terminal.lines(4, 2)
    await back.take(2)
    assert back.bodies() == live and back.missed == []
    hub.stop()


async def resume_from_the_future():
    # A position the room never reached: where the page stands is not known.
    hub = Hub()
    terminal = Terminal(hub)
    _, back, _, _ = await away_and_back(hub, terminal, 3, 2, lambda page: (page.epoch, 1000))
    assert back.position == 5, back.position
    live = terminal.lines(5, 1)
    await back.take(1)
    assert back.missed == [None] and back.bodies() == live, (back.missed, back.chunks)
    hub.stop()


async def resume_from_another_epoch():
    # A restart is a new epoch: what the page missed before it is not known;
    # what the new one holds is all sent.
    hub = Hub()
    terminal = Terminal(hub)
    page = await Page.open(hub)
    terminal.lines(0, 2)
    await page.take(2)
    await page.ws.close()
    hub.restart()
    terminal = Terminal(hub)
    since = terminal.lines(2, 3)
    back = await Page.open(hub, page.epoch, page.position)
    assert back.epoch != page.epoch and back.position == 0, (back.epoch, back.position)
    await back.take(3)
    assert back.missed == [None] and back.bodies() == since, (back.missed, back.chunks)
    hub.stop()


async def resume_past_the_history():
    # Five chunks kept: a page six behind misses one, five behind none.
    hub = Hub("--page-history", "1000000,5")
    terminal = Terminal(hub)
    page, back, _, missed = await away_and_back(hub, terminal, 2, 6)
    await back.take(5)
    assert back.missed == [1] and back.bodies() == missed[1:], (back.missed, back.chunks)
    at_the_end = await Page.open(hub, page.epoch, 3)
    await at_the_end.take(5)
    assert at_the_end.missed == [] and at_the_end.bodies() == missed[1:], (at_the_end.missed, at_the_end.chunks)
    hub.stop()


async def two_pages_of_one_browser():
    hub = Hub()
    terminal = Terminal(hub)
    first = await Page.open(hub)
    terminal.lines(0, 2)
    second = await Page.open(hub)
    terminal.lines(2, 2)
    await first.take(4)
    await second.take(2)
    await first.ws.close()
    await second.ws.close()
    missed = terminal.lines(4, 3)
    again = [await Page.open(hub, page.epoch, page.position) for page in (first, second)]
    await again[0].take(3)
    await again[1].take(3)
    assert again[0].bodies() == missed and again[1].bodies() == missed
    hub.stop()


async def kicked_during_the_replay():
    # A replay larger than a socket takes at once, cut by a kick midway: the
    # page comes back from what it last read and misses nothing.
    hub = Hub()
    terminal = Terminal(hub)
    page = await Page.open(hub)
    await page.ws.close()
    big = [b"%05d " % number + b"x" * 4000 + b"\n" for number in range(400)]
    for chunk in big:
        terminal.relayed(chunk)
    back = await Page.open(hub, page.epoch, page.position)
    await back.take(10)
    assert hub.kick("websocket") == 1
    try:
        await back.take(len(big))
        raise AssertionError("the kicked page read everything")
    except (websockets.ConnectionClosed, asyncio.TimeoutError):
        pass
    read = len(back.chunks)
    assert back.bodies() == big[:read]
    again = await Page.open(hub, back.epoch, back.position)
    await again.take(len(big) - read)
    assert again.bodies() == big[read:] and again.missed == []
    await again.nothing_more()
    hub.stop()


async def through_another_hub_of_the_room():
    # The hubs of a room agree on the epoch and the positions: a page that
    # comes back through another hub is sent exactly what it missed, and a
    # hub started later holds what the stream said before it.
    nats = Nats()
    try:
        first, second = Hub(*nats.hub_options("pages")), Hub(*nats.hub_options("pages"))
        terminal = Terminal(first)
        page = await Page.open(first)
        sent = terminal.lines(0, 5)
        await page.take(5)
        await page.ws.close()
        missed = terminal.lines(5, 4)
        back = await Page.open(second, page.epoch, page.position)
        assert back.epoch == page.epoch, (back.epoch, page.epoch)
        await back.take(4)
        assert back.bodies() == missed and back.missed == [], (back.chunks, back.missed)
        third = Hub(*nats.hub_options("pages"))
        late = await Page.open(third, page.epoch, 2)
        await late.take(7)
        assert late.bodies() == sent[2:] + missed and late.missed == [], (late.chunks, late.missed)
        for hub in (first, second, third):
            hub.stop()
    finally:
        nats.stop()


async def stream_purged_under_a_hub():
    # Purged, the stream keeps its identity and counts on: a page that was
    # at the head misses nothing; one that was behind is told it may have
    # missed some, for the chunks it missed are gone from the stream.
    nats = Nats()
    try:
        hub = Hub(*nats.hub_options("purged"))
        terminal = Terminal(hub)
        behind = await Page.open(hub)
        terminal.lines(0, 1)
        await behind.take(1)
        await behind.ws.close()
        ahead = await Page.open(hub)
        terminal.lines(1, 2)
        await ahead.take(2)
        await ahead.ws.close()
        hub.stop(9)
        assert nats.purge("trelvana-purged")
        hub.start(hub.port, hub.web)
        pages = [await Page.open(hub, page.epoch, page.position) for page in (behind, ahead)]
        assert [page.epoch for page in pages] == [behind.epoch] * 2
        terminal = Terminal(hub)
        live = terminal.lines(3, 2)
        for page in pages:
            await page.take(2)
            assert page.bodies() == live, page.chunks
        assert pages[0].missed == [None] and pages[1].missed == [], (pages[0].missed, pages[1].missed)
        hub.stop()
    finally:
        nats.stop()


CASES = {name: case for name, case in list(globals().items()) if asyncio.iscoroutinefunction(case)
         and name != "away_and_back"}

if __name__ == "__main__":
    pagehub.EXTRA = ["--threads", sys.argv[2]]
    asyncio.run(CASES[sys.argv[1]]())
    print("ok", flush=True)

#pragma once

// An inner transport for a wrapping one (WebSocket) when it is fuzzed or
// tested without sockets: it yields what the harness let arrive, at most `limit`
// bytes a read as a socket does, and takes what is sent, all of it or, while
// `sendRoom` says so, part.

#include "Transport.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstddef>

class FakeTransport final : public Transport {
public:
    void release() noexcept override { delete this; }
    const char *name() const override { return "fake"; }
    bool opensWithHandshake() const override { return false; }
    Handshake handshake(int) override { return Handshake::Done; }
    bool inputWaiting(int) const override { return at < arrived.size(); }
    std::optional<char> firstWaiting(int) const override
    {
        if (at == arrived.size())
            return std::nullopt;
        return arrived[at];
    }
    Transfer receive(int, QByteArray &chunk, int limit) override
    {
        chunk.clear();
        const qsizetype taken = std::min<qsizetype>(arrived.size() - at, limit);
        chunk = arrived.mid(at, taken);
        at += taken;
        ++reads;
        return {taken, false};
    }
    Transfer send(int, const char *data, qsizetype size) override
    {
        const qsizetype taken = std::min(size, sendRoom);
        sent.append(data, taken);
        return {taken, false};
    }
    Transfer send(int fd, const iovec *parts, int count) override
    {
        qsizetype total = 0;
        for (int i = 0; i < count; ++i) {
            const Transfer part = send(fd, static_cast<const char *>(parts[i].iov_base), qsizetype(parts[i].iov_len));
            total += part.bytes;
            if (part.bytes < qsizetype(parts[i].iov_len))
                break;
        }
        return {total, false};
    }
    void closing(int, bool) noexcept override { closed = true; }

    // What the peer has sent so far, and how much of it was read.
    QByteArray arrived;
    qsizetype at = 0;
    qsizetype sendRoom = qsizetype(1) << 40;
    QByteArray sent;
    int reads = 0;
    bool closed = false;
};

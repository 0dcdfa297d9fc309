#pragma once

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <optional>

// The positions of the chunks a thread is delivering now, for the
// transports that put a chunk's position on the wire (the page's protocol,
// PageProtocol.h). Whoever delivers names them for the length of its send
// loop; a transport asks for the chunk it is given. A chunk is known by
// the object handed down the send path (the same reference all the way to
// the transport), so looking one up costs a comparison, not a search, and
// a chunk that merely holds equal bytes is never taken for it.
//
// Thread-local: each thread delivers its own chunks, and nothing crosses.
class DeliveryPositions {
public:
    // Names `positions[i]` as the position of `chunks[i]` while it lives.
    // Scopes nest (a delivery made while another is being sent); the
    // innermost that names a chunk answers.
    class Scope {
    public:
        Scope(const QByteArray *chunks, const std::uint64_t *positions, std::size_t count);
        ~Scope();
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

    private:
        const Scope *outer_;
        const QByteArray *chunks_;
        const std::uint64_t *positions_;
        std::size_t count_;
        friend class DeliveryPositions;
    };

    // The position of `chunk` if a scope names this very object.
    static std::optional<std::uint64_t> of(const QByteArray &chunk);
};

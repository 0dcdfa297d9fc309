#include "Connection.h"

#include "Clock.h"

#include <openssl/err.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int kReadAhead = 64 * 1024;

// What a recv() or send() did: bytes moved, would block, or the end.
Connection::Io plainOutcome(ssize_t result, size_t &n)
{
    if (result > 0) {
        n = size_t(result);
        return Connection::Io::Progress;
    }
    if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return Connection::Io::Blocked;
    return Connection::Io::Closed;
}

// The same for SSL_read() or SSL_write().
Connection::Io tlsOutcome(SSL *ssl, int result, size_t &n)
{
    if (result > 0) {
        n = size_t(result);
        return Connection::Io::Progress;
    }
    switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return Connection::Io::Blocked;
    default:
        ERR_clear_error();
        return Connection::Io::Closed;
    }
}

}  // namespace

ClientTls::ClientTls()
{
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
    // Read ahead into a 64 KiB buffer: the hub's records are small (a
    // message each, or a few), and without it every record costs two reads,
    // which would make the receivers, not the hub, the bottleneck.
    SSL_CTX_set_read_ahead(context_, 1);
    SSL_CTX_set_default_read_buffer_len(context_, kReadAhead);
    // A write reports each record that went, as send() reports bytes, so
    // that a sender's offset into its message means the same on every door.
    SSL_CTX_set_mode(context_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

ClientTls::~ClientTls() { SSL_CTX_free(context_); }

Connection::Io Connection::read(unsigned char *buffer, size_t capacity, size_t &n)
{
    n = 0;
    Io io = Io::Progress;
    if (!ssl) {
        io = plainOutcome(recv(fd, buffer, capacity, MSG_DONTWAIT), n);
    } else {
        // Records already decrypted or read ahead come without the socket
        // saying so: take them all now.
        while (n < capacity) {
            size_t got = 0;
            const Io one = tlsOutcome(ssl, SSL_read(ssl, buffer + n, int(capacity - n)), got);
            if (one != Io::Progress) {
                if (n == 0)
                    io = one;
                break;
            }
            n += got;
            if (!SSL_has_pending(ssl))
                break;
        }
    }
    if (io != Io::Progress || !webSocket)
        return io;
    size_t payload = 0;
    const bool ok = frames.feed(reinterpret_cast<const char *>(buffer), n, [&](const char *bytes, size_t k) {
        std::memmove(buffer + payload, bytes, k);  // a payload never starts before where it is gathered to
        payload += k;
    });
    n = payload;
    if (!ok) {
        refused = frames.error();
        return Io::Closed;
    }
    return Io::Progress;
}

Connection::Io Connection::write(const char *bytes, size_t n, size_t &done)
{
    done = 0;
    if (!ssl)
        return plainOutcome(send(fd, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL), done);
    return tlsOutcome(ssl, SSL_write(ssl, bytes, int(n)), done);
}

bool Connection::writeAll(const char *bytes, size_t n, int ms)
{
    const int64_t deadline = nowNs() + int64_t(ms) * kMs;
    size_t offset = 0;
    while (offset < n) {
        size_t done = 0;
        const Io io = write(bytes + offset, n - offset, done);
        if (io == Io::Closed || nowNs() > deadline)
            return false;
        offset += done;
        if (io == Io::Blocked) {
            pollfd writable{fd, POLLOUT, 0};
            poll(&writable, 1, 10);
        }
    }
    return true;
}

void Connection::drop()
{
    if (ssl) {
        // Marked as shut down, without sending anything: freed otherwise,
        // the library takes the session for a failed one and makes it
        // unresumable, and with it the one every --resume connection offers.
        SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        SSL_free(ssl);
    }
    ssl = nullptr;
    if (fd >= 0)
        close(fd);
    fd = -1;
}

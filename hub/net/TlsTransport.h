#pragma once

#include "Transport.h"

#include <memory>

class TlsContext;
typedef struct ssl_st SSL;

// TLS over one connection's socket: the handshake, then records. A chunk is
// every byte that decrypts now, up to the limit, so that a TLS client's
// chunks are what a plain one's would be. One per connection; release()
// frees the session. Nothing is ever sent in the clear: before the
// handshake is done the connection queues what it is given.
class TlsTransport final : public Transport {
public:
    // Raises std::bad_alloc when the library cannot make a session.
    static TransportHandle make(std::shared_ptr<TlsContext> context);

    void release() noexcept override;
    const char *name() const override { return "tls"; }
    bool opensWithHandshake() const override { return true; }
    Handshake handshake(int fd) override;
    bool inputWaiting(int fd) const override;
    std::optional<char> firstWaiting(int fd) const override;
    Transfer receive(int fd, QByteArray &chunk, int limit) override;
    Transfer send(int fd, const char *data, qsizetype size) override;
    Transfer send(int fd, const iovec *parts, int count) override;
    void closing(int fd, bool atMessageBoundary) noexcept override;
    // A handshake's state, from its first step to its end, as measured.
    std::size_t heldBytes() const override;

    // What a handshake begun and left waiting for its peer holds, its read
    // and write buffers let go (SSL_MODE_RELEASE_BUFFERS), the connection's
    // own few KiB included: the hub's RSS grew by 47 KB for each of 4,000
    // (RSA 2048, TLS 1.3, OpenSSL 3.0).
    static constexpr std::size_t kHandshakeBytes = 48 * 1024;

private:
    TlsTransport(std::shared_ptr<TlsContext> context, SSL *session);
    ~TlsTransport();
    // A failed call's verdict: would block (false) or the connection failed.
    bool failedWith(int result);

    std::shared_ptr<TlsContext> context_;
    SSL *session_;
    // An alert, a bad record or a socket error: the session may say nothing
    // more, close_notify included.
    bool broken_ = false;
    bool handshakeBegun_ = false;
};

#pragma once

#include "Transport.h"

// Bytes as they are: FIONREAD then one recv(), one send() or sendmsg();
// a peek is a recv() with MSG_PEEK.
// Stateless: one instance serves every plain connection.
class PlainTcpTransport final : public Transport {
public:
    static TransportHandle shared();

    void release() noexcept override {}
    const char *name() const override { return "tcp"; }
    bool opensWithHandshake() const override { return false; }
    Handshake handshake(int) override { return Handshake::Done; }
    bool inputWaiting(int fd) const override;
    std::optional<char> firstWaiting(int fd) const override;
    Transfer receive(int fd, QByteArray &chunk, int limit) override;
    Transfer send(int fd, const char *data, qsizetype size) override;
    Transfer send(int fd, const iovec *parts, int count) override;
    void closing(int, bool) noexcept override {} // the FIN says it
};

#pragma once

#include "Transport.h"

// Bytes as they are: FIONREAD then one recv(), one send() or sendmsg().
class PlainTcpTransport final : public Transport {
public:
    bool inputWaiting(int fd) const override;
    Transfer receive(int fd, QByteArray &chunk, int limit) override;
    Transfer send(int fd, const char *data, qsizetype size) override;
    Transfer send(int fd, const iovec *parts, int count) override;
};

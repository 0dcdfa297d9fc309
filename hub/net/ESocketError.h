#pragma once

#include "Exception.h"

class ESocketError : public Exception {
public:
    explicit ESocketError(const std::string &message);
    const char *className() const noexcept override { return "ESocketError"; }

    // "Windows socket error: <system text> (<errno>), on API '<api>'"
    static ESocketError fromErrno(int error, const char *api);

private:
    ESocketError(const std::string &message, const void *raisedAt) : Exception(message, raisedAt) {}
};

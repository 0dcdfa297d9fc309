#pragma once

#include "Exception.h"

// The room's NATS link could not be made, or its stream not read.
class EClusterError : public Exception {
public:
    const char *className() const noexcept override { return "EClusterError"; }

    static EClusterError because(const std::string &message);

private:
    EClusterError(const std::string &message, const void *raisedAt) : Exception(message, raisedAt) {}
};

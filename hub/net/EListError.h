/*
 * Reports an index outside a list; its private constructor leaves indexOutOfBounds() as the way to
 * raise one.
 */
#pragma once

#include "Exception.h"

class EListError : public Exception {
public:
    const char *className() const noexcept override { return "EListError"; }

    // "List index out of bounds (<index>)"
    static EListError indexOutOfBounds(long long index);

private:
    EListError(const std::string &message, const void *raisedAt) : Exception(message, raisedAt) {}
};

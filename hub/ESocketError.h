#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// The hub's failures are exceptions that carry the class name the operator
// sees in error boxes and the place in the program where they were raised.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string &message);

    virtual const char *className() const noexcept = 0;
    // Offset of the raising code inside its module, so that the figure stays
    // stable from run to run despite address-space randomisation.
    std::uintptr_t address() const noexcept { return address_; }

private:
    std::uintptr_t address_;
};

class ESocketError : public Exception {
public:
    using Exception::Exception;
    const char *className() const noexcept override { return "ESocketError"; }

    // "Windows socket error: <system text> (<errno>), on API '<api>'"
    static ESocketError fromErrno(int error, const char *api);
};

class EListError : public Exception {
public:
    using Exception::Exception;
    const char *className() const noexcept override { return "EListError"; }

    // "List index out of bounds (<index>)"
    static EListError indexOutOfBounds(long long index);
};

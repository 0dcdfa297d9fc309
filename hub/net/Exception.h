#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// The hub's failures are exceptions that carry the class name the operator
// sees in error boxes and the place in the program where they were raised.
class Exception : public std::runtime_error {
public:
    virtual const char *className() const noexcept = 0;
    // Offset of the raising code inside its module, so that the figure stays
    // stable from run to run despite address-space randomisation.
    std::uintptr_t address() const noexcept { return address_; }

protected:
    // raisedAt: a code address in the function that raises the error, the
    // return address of the call that builds it. A derived class takes it
    // with __builtin_return_address(0) in each public constructor and
    // factory, all of them out of line and never inlined, so that the place
    // is the caller's, not a place inside the exception's own code.
    Exception(const std::string &message, const void *raisedAt);

private:
    std::uintptr_t address_;
};

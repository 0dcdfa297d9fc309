#include "ESocketError.h"

#include <cstring>

// noinline, both: the return address must lie in the code raising the error.
__attribute__((noinline)) ESocketError::ESocketError(const std::string &message)
    : Exception(message, __builtin_return_address(0))
{
}

__attribute__((noinline)) ESocketError ESocketError::fromErrno(int error, const char *api)
{
    return ESocketError("Windows socket error: " + std::string(std::strerror(error)) + " ("
                            + std::to_string(error) + "), on API '" + api + "'",
                        __builtin_return_address(0));
}

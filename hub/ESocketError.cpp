/*
 * Formats the hub's error messages and gives each exception a module-relative return address,
 * taken while the base class is constructed.
 */
#include "ESocketError.h"

#include <cstring>
#include <dlfcn.h>

namespace {

std::uintptr_t moduleOffset(void *codeAddress)
{
    Dl_info info{};
    const auto address = reinterpret_cast<std::uintptr_t>(codeAddress);
    // dladdr returns 0 on failure, and then the absolute address is kept. Code at 0x5010 in a
    // module loaded at 0x4000 gives 0x1010.
    if (dladdr(codeAddress, &info) != 0 && info.dli_fbase)
        return address - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    return address;
}

} // namespace

// noinline keeps the return address that of the code constructing the exception.
__attribute__((noinline)) Exception::Exception(const std::string &message)
    : std::runtime_error(message), address_(moduleOffset(__builtin_return_address(0)))
{
}

ESocketError ESocketError::fromErrno(int error, const char *api)
{
    return ESocketError("Windows socket error: " + std::string(std::strerror(error)) + " ("
                        + std::to_string(error) + "), on API '" + api + "'");
}

EListError EListError::indexOutOfBounds(long long index)
{
    return EListError("List index out of bounds (" + std::to_string(index) + ")");
}

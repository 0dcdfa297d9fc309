/*
 * Stores where an error was raised as an offset from its module's load address.
 */
#include "Exception.h"

#include <dlfcn.h>

namespace {

std::uintptr_t moduleOffset(const void *codeAddress)
{
    Dl_info info{};
    const auto address = reinterpret_cast<std::uintptr_t>(codeAddress);
    // With a base of 0x7f0000000000, 0x7f0000001234 becomes 0x1234. An address in no known module
    // is kept whole.
    if (dladdr(codeAddress, &info) != 0 && info.dli_fbase)
        return address - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    return address;
}

} // namespace

Exception::Exception(const std::string &message, const void *raisedAt)
    : std::runtime_error(message), address_(moduleOffset(raisedAt))
{
}

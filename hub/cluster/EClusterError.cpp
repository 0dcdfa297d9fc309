#include "EClusterError.h"

// noinline: the return address must lie in the code raising the error.
__attribute__((noinline)) EClusterError EClusterError::because(const std::string &message)
{
    return EClusterError(message, __builtin_return_address(0));
}

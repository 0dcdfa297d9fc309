#include "EListError.h"

// noinline: the return address must lie in the code raising the error.
__attribute__((noinline)) EListError EListError::indexOutOfBounds(long long index)
{
    return EListError("List index out of bounds (" + std::to_string(index) + ")", __builtin_return_address(0));
}

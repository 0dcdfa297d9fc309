/*
 * Fixes glibc's mmap threshold at 262144 bytes, which ends its automatic adjustment.
 */
#include "LargeBlocks.h"

#include <malloc.h>

void mapLargeBlocksApart()
{
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

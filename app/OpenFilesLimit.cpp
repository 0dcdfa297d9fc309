/*
 * Lifts the soft descriptor limit to the hard one, which needs no privilege.
 */
#include "OpenFilesLimit.h"

#include <sys/resource.h>

void raiseOpenFilesLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

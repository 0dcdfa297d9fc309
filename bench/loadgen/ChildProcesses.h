#pragma once

// The controller's worker processes (receivers, pages): each dies with the
// controller, and the controller kills and reaps them all when a run ends.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

// fork(), the child's pid kept in `children`. In the child (0 returned) it
// is sure by then to die with the controller: one whose controller died
// before the child could ask exits at once.
inline pid_t forkChild(std::vector<pid_t> &children)
{
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) {
        if (pid > 0)
            children.push_back(pid);
        return pid;
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(1);
    return 0;
}

inline void killChildren(std::vector<pid_t> &children)
{
    for (pid_t pid : children)
        kill(pid, SIGKILL);
    for (pid_t pid : children)
        waitpid(pid, nullptr, 0);
    children.clear();
}

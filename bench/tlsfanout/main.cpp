// trelvana_tlsfanout: what TLS, or a WebSocket, costs a broadcast hub, over
// loopback.
//
//   fan-out     one sender, N receivers over --procs processes, plain TCP or
//               TLS, or a WebSocket over either (Fanout.h): deliveries per
//               second and the hub's CPU time per delivery
//   handshakes  full or resumed TLS handshakes per second (Handshakes.h)
//
// Every wait is bounded; on a failure the tool says why on stderr and
// exits 1.

#include "Fanout.h"
#include "Handshakes.h"
#include "BenchOptions.h"

#include <signal.h>
#include <sys/resource.h>

#include <cinttypes>
#include <cstdio>

namespace {

// Every receiver is opened by this process before it is handed on.
bool raiseDescriptorLimit(uint64_t needed)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    getrlimit(RLIMIT_NOFILE, &limit);
    if (needed + 64 <= limit.rlim_cur)
        return true;
    std::fprintf(stderr, "trelvana_tlsfanout: open-file limit %" PRIu64 " too low for %" PRIu64 " clients; raise ulimit -n\n",
                 uint64_t(limit.rlim_cur), needed);
    return false;
}

}  // namespace

int main(int argc, char **argv)
{
    const BenchOptions options = parseBenchOptions(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    if (options.handshakeMode())
        return runHandshakes(options);
    if (!raiseDescriptorLimit(uint64_t(options.receivers) + 1))
        return 2;
    return Fanout(options).run();
}

// trelvana_loadgen: drives a broadcast hub over loopback and measures it,
// through any of its doors: plain TCP, TLS, or a WebSocket over either
// (--tls, --ws; Door.h). Modes: throughput (the default), --latency, --hold
// (Controller.h), --handshakes (Handshakes.h), --amplification
// (Amplification.h), --storm (Storm.h).
//
// Roles in the fan-out modes
//   receivers  N idle clients that only read. One of them ("R0") lives in the
//              controlling process; the other N-1 are spread over --procs
//              forked processes, each with its own epoll loop, so reading is
//              not bottlenecked on one core (ReceiverProcess).
//   senders    S clients in the controlling process. They send fixed-size
//              messages, one send() per message, and drain whatever the hub
//              sends them (a hub may cut a client that does not read), but
//              nothing they receive is counted as a delivery.
//
// Counting
//   A delivery is one message arriving completely at one of the N receivers:
//   deliveries = S * count * N, whether or not the hub also echoes to the
//   sender. Hubs that echo and hubs that do not (--excludes-sender) are
//   therefore compared on the same figure. Completion is decided by bytes
//   (Payload): the hub may split or merge chunks, so message boundaries are
//   not visible, but every message's length is known. Over a WebSocket the
//   bytes are the frames' payload: their headers each way are the hub's
//   cost, never counted as delivered.
//
// The phases of a run, and why each exists, are in Controller.h. Every wait
// is bounded by --timeout; on expiry the tool reports what had arrived and
// exits 1.

#include "Amplification.h"
#include "Controller.h"
#include "Handshakes.h"
#include "Options.h"
#include "Storm.h"

#include <signal.h>
#include <sys/resource.h>

#include <cinttypes>
#include <cstdio>

namespace {

// Every client is opened by this process before it is handed to a receiver
// process, so this process needs a descriptor for each.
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
    std::fprintf(stderr, "trelvana_loadgen: open-file limit %" PRIu64 " too low for %" PRIu64 " clients; raise ulimit -n\n",
                 uint64_t(limit.rlim_cur), needed);
    return false;
}

}  // namespace

int main(int argc, char **argv)
{
    const Options options = parseOptions(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    if (options.handshakes > 0)
        return runHandshakes(options);
    // A storm's pages are opened by their own processes, a share each.
    const uint64_t clients = options.storm          ? uint64_t(options.receivers) + 3 + options.pages / uint64_t(options.procs) + 1
                             : options.amplification ? uint64_t(options.receivers) + options.swarm + 2
                                                     : uint64_t(options.receivers) + options.senders;
    if (!raiseDescriptorLimit(clients))
        return 2;
    if (options.storm)
        return runStorm(options);
    return options.amplification ? runAmplification(options) : Controller(options).run();
}

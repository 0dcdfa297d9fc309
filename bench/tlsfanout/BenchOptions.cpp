/*
 * Turns the command line into one checked BenchOptions, or ends the process with a message. The
 * loop offers each argument to ArgumentReader's hub options first, then matches it against this
 * tool's own names, and a bad number is refused as soon as it is read. Rules that join several
 * options wait until the loop is over, so the order on the command line does not matter to them.
 * Errors go to stderr with status 2, help to stdout with status 0.
 */
#include "BenchOptions.h"

#include "ArgumentReader.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kTool[] = "trelvana_tlsfanout";

// The lines of --help for this tool's own options.
constexpr char kOptionsHelp[] =
    "  --hub ADDR:PORT     the same as --host ADDR --port PORT\n"
    "fan-out (one sender, N receivers; a delivery is one message arriving whole at one receiver):\n"
    "  --tls               connect with TLS (the hub's certificate is not verified)\n"
    "  --ws                upgrade to a WebSocket at /ws (the hub's web port), a frame\n"
    "                      a message; with --tls, wss; deliveries count payload bytes\n"
    "  --receivers N       clients that only read (100)\n"
    "  --procs K           processes the receivers are spread over (1)\n"
    "  --count M           messages sent: M*N deliveries (1000)\n"
    "  --size B            bytes per message, one write each (64)\n"
    "  --window W          messages in flight per receiver, on average (16)\n"
    "  --hub-pid PID       read the hub's CPU time from /proc\n"
    "  --excludes-sender   the hub does not echo: the sender waits for no copy of its own\n"
    "  --timeout SEC       bound on set-up and on the run each; exit 1 past it (60)\n"
    "  prints: deliveries_per_s=X hub_cpu_us_per_delivery=Y elapsed_s=Z\n"
    "handshakes (TLS):\n"
    "  --handshakes SEC    K processes connect, shake hands and reset, for SEC seconds\n"
    "  --resume            resume one session per process; only resumed ones count\n"
    "  --procs K           processes shaking hands side by side (1)\n"
    "  prints: handshakes_per_s=X not_resumed=R\n";

// Does not return, so callers need no fallback value after a failed check.
[[noreturn]] void usageError(const std::string &why)
{
    std::fprintf(stderr, "%s: %s (see --help)\n", kTool, why.c_str());
    std::exit(2);
}

[[noreturn]] void help()
{
    std::printf("usage: %s --hub 127.0.0.1:PORT [options]\n"
                "  --host ADDR --port PORT  the hub, on 127.0.0.0/8 only\n%s",
                kTool, kOptionsHelp);
    std::exit(0);
}

// A whole number in [least, most], or a usage error naming the option.
unsigned long long number(const char *text, const std::string &name, unsigned long long least,
                          unsigned long long most)
{
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // Refuses text without digits, anything left after them ("12k") and a leading minus, which
    // strtoull would wrap into a huge value. A number too large for the type comes back as
    // ULLONG_MAX and fails the upper bound.
    if (end == text || *end || text[0] == '-' || value < least || value > most)
        usageError(name + " wants a number from " + std::to_string(least) + " to " + std::to_string(most));
    return value;
}

double seconds(const char *text, const std::string &name)
{
    char *end = nullptr;
    const double value = std::strtod(text, &end);
    // Written as !(value > 0) so that NaN is refused too; infinity fails the upper bound.
    // Fractions pass: "0.5" is half a second.
    if (end == text || *end || !(value > 0) || value > 3600)
        usageError(name + " wants seconds, more than 0 and at most 3600");
    return value;
}

void readHub(const char *text, BenchOptions &options)
{
    const char *colon = std::strrchr(text, ':');
    if (!colon)
        usageError("--hub wants ADDR:PORT");
    options.host.assign(text, size_t(colon - text));
    options.port = int(number(colon + 1, "--hub", 1, 65535));
}

}  // namespace

BenchOptions parseBenchOptions(int argc, char **argv)
{
    BenchOptions options;
    ArgumentReader arguments(argc, argv, kTool, kOptionsHelp);
    while (arguments.next()) {
        const std::string &name = arguments.name();
        // When this returns true the argument has been dealt with, so the names below are not
        // tried.
        if (arguments.readsHub(options.host, options.port))
            continue;
        if (name == "--hub")
            readHub(arguments.value(), options);
        else if (name == "--tls")
            options.tls = true;
        else if (name == "--ws")
            options.ws = true;
        else if (name == "--receivers")
            options.receivers = uint32_t(number(arguments.value(), name, 1, 100000));
        else if (name == "--count")
            options.count = number(arguments.value(), name, 1, 1000000000);
        else if (name == "--size")
            options.size = uint32_t(number(arguments.value(), name, 1, 1 << 20));
        else if (name == "--window")
            options.window = uint32_t(number(arguments.value(), name, 1, 1 << 20));
        else if (name == "--procs")
            options.procs = int(number(arguments.value(), name, 1, 256));
        else if (name == "--hub-pid")
            options.hubPid = (long long)number(arguments.value(), name, 1, 1u << 30);
        else if (name == "--excludes-sender")
            options.excludesSender = true;
        else if (name == "--timeout")
            options.timeout = seconds(arguments.value(), name);
        else if (name == "--handshakes")
            options.handshakes = seconds(arguments.value(), name);
        else if (name == "--resume")
            options.resume = true;
        else if (name == "--help" || name == "-h")
            help();
        else
            usageError("unknown option " + name);
    }
    // The tool loads whatever it reaches: never another machine.
    in_addr address{};
    if (inet_pton(AF_INET, options.host.c_str(), &address) != 1 || (ntohl(address.s_addr) >> 24) != 127)
        usageError("the hub must be on an IPv4 loopback address (127.0.0.0/8)");
    // Port 0 is the default and means that none was given.
    if (options.port <= 0 || options.port > 65535)
        usageError("--hub (or --port) is required");
    if (options.ws && options.handshakeMode())
        usageError("--ws goes with fan-out, not --handshakes");
    if (options.resume && !options.handshakeMode())
        usageError("--resume goes with --handshakes");
    // Leaves at least one receiver for each process: 4 processes for 3 receivers are refused.
    // Handshake mode is exempt, since there --procs counts the processes shaking hands.
    if (!options.handshakeMode() && uint32_t(options.procs) > options.receivers)
        usageError("--procs is more than --receivers");
    return options;
}

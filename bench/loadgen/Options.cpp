#include "Options.h"

#include "ArgumentReader.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// The lines of --help for this tool's own options.
constexpr char kOptionsHelp[] =
    "  --ports P1,P2,...   several hubs of one room, instead of --port: the receivers in equal\n"
    "                      blocks over them, R0 and the senders on P1; deliveries counted over all\n"
    "  --receivers N       idle clients that only read; deliveries are counted here (100)\n"
    "  --procs K           processes the receivers are spread over (cores/2, 1..4)\n"
    "  --senders S         clients that send (1)\n"
    "  --size B            bytes per message (64)\n"
    "  --text KIND         fill: 'word' (one repeated byte, the default) or 'chat' (words and\n"
    "                      spaces, 40..120 bytes a message, one sender; --size is ignored)\n"
    "  --count M           messages per sender: S*M messages, S*M*N deliveries (1000)\n"
    "  --window W          messages in flight per sender, until the slowest receiver has them (8)\n"
    "  --pace KIND         'slowest' (the default: as --window says) or 'average': in flight\n"
    "                      until the receivers hold them on average, counted in bytes; the\n"
    "                      senders connect after every receiver\n"
    "  --excludes-sender   the hub does not echo to the sender (does not change what is counted)\n"
    "  --timeout SEC       hard bound on the whole run; exit 1 if not all bytes arrived (60)\n"
    "  --latency           one message at a time; time until all N receivers have it\n"
    "  --hold SEC          connect N receivers, print 'connected N', stay idle SEC seconds\n"
    "  --hub-pid PID       read the hub's CPU time and RSS from /proc; may be repeated (one per\n"
    "                      hub of --ports): the figures are summed over them\n"
    "  --broker-pid PID    read this process's CPU time too (what carries the room between\n"
    "                      hubs), reported apart from the hubs'\n"
    "  --connect-batch C   connects in flight at most (64)\n"
    "  --perf-control CTL,ACK  the FIFOs of 'perf stat --control fifo:CTL,ACK -D -1': counters\n"
    "                      are enabled for the measured part of the run only\n"
    "doors (every mode but --amplification; the default is plain TCP):\n"
    "  --tls               through the hub's TLS port (its certificate is not verified)\n"
    "  --ws                a WebSocket at /ws (the hub's web port), a frame a message and\n"
    "                      a sync chunk; with --tls, wss. Deliveries count payload bytes; any\n"
    "                      frame but a final text or binary one (the hub's ping, every 30 s)\n"
    "                      fails the run\n"
    "handshakes (always TLS):\n"
    "  --handshakes SEC    --procs processes connect, shake hands and reset, for SEC seconds;\n"
    "                      prints handshakes_per_s and not_resumed\n"
    "  --resume            resume one session per process; only resumed ones count\n"
    "history amplification (plain TCP; --receivers are the readers, over --procs processes):\n"
    "  --amplification     a client asks for the history in a loop (the spammer), beside the\n"
    "                      readers and a talker that sends a 62-byte line every 10 ms and\n"
    "                      times its echo for --seconds\n"
    "  --reader-rate B     bytes a second each reader takes at most; 0: all that arrives (0)\n"
    "  --spammer 0|1       whether the spammer is there (1)\n"
    "  --swarm S           clients asking for the history --swarm-rate times a second each (0)\n"
    "  --swarm-rate R      requests a second per swarm client (5)\n"
    "  --seconds S         the measured part: how long the talker talks (2)\n"
    "reconnect storm (pages over --procs processes, the rest plain TCP to --port):\n"
    "  --storm             --pages pages of the trelvana.v1 subprotocol join at --web-port and go;\n"
    "                      --behind chunks later all come back at once with ?epoch=&after=, each\n"
    "                      replay checked position by position and byte by byte, beside\n"
    "                      --receivers fast readers, a stream and a talker timing its echo every\n"
    "                      20 ms; --seconds of the same without the storm come first\n"
    "  --pages N           pages (10000)\n"
    "  --behind B          chunks each page misses (1000)\n"
    "  --web-port P        the hub's web port\n"
    "  --stream-rate R     64-byte lines a second the stream sends, in the quiet and the storm (200)\n";

// Text that does not start with a number gives 0, which the checks in parseOptions() reject for
// the options that must be at least 1.
uint32_t toCount(const char *text) { return uint32_t(std::strtoul(text, nullptr, 10)); }

// "P1,P2,..."; empty on a malformed list.
std::vector<int> toPorts(const std::string &text)
{
    std::vector<int> ports;
    size_t at = 0;
    for (;;) {
        const size_t comma = text.find(',', at);
        // Takes the text up to the next comma, or to the end: in "7001,7002" the first item starts
        // at 0 and the second at 5.
        const std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        char *end = nullptr;
        const long port = std::strtol(item.c_str(), &end, 10);
        // One bad item rejects the whole list: an empty one as in "7001,,7002", trailing
        // characters as in "7001x", or a number outside 1..65535.
        if (item.empty() || *end || port <= 0 || port > 65535)
            return {};
        ports.push_back(int(port));
        if (comma == std::string::npos)
            return ports;
        at = comma + 1;
    }
}

}  // namespace

Options parseOptions(int argc, char **argv)
{
    Options options;
    ArgumentReader arguments(argc, argv, "trelvana_loadgen", kOptionsHelp);
    bool portGiven = false;
    while (arguments.next()) {
        const std::string &name = arguments.name();
        if (name == "--ports") {
            options.ports = toPorts(arguments.value());
            if (options.ports.empty())
                arguments.usage("--ports takes a comma-separated list of ports");
            continue;
        }
        if (name == "--port" || name == "--hub")
            portGiven = true;
        if (arguments.readsHub(options.host, options.port))
            continue;
        if (name == "--receivers") options.receivers = toCount(arguments.value());
        else if (name == "--procs") options.procs = std::atoi(arguments.value());
        else if (name == "--senders") options.senders = toCount(arguments.value());
        else if (name == "--size") options.size = toCount(arguments.value());
        else if (name == "--text") {
            const std::string kind = arguments.value();
            if (kind != "word" && kind != "chat")
                arguments.usage("--text is 'word' or 'chat'");
            options.chat = kind == "chat";
        }
        else if (name == "--count") options.count = std::strtoull(arguments.value(), nullptr, 10);
        else if (name == "--window") options.window = toCount(arguments.value());
        else if (name == "--pace") {
            const std::string kind = arguments.value();
            if (kind != "slowest" && kind != "average")
                arguments.usage("--pace is 'slowest' or 'average'");
            options.paceOnAverage = kind == "average";
        }
        else if (name == "--excludes-sender") options.excludesSender = true;
        else if (name == "--timeout") options.timeout = std::atof(arguments.value());
        else if (name == "--latency") options.latency = true;
        else if (name == "--hold") options.hold = std::atof(arguments.value());
        else if (name == "--hub-pid") options.hubPids.push_back(std::atoi(arguments.value()));
        else if (name == "--broker-pid") options.brokerPid = std::atoi(arguments.value());
        else if (name == "--connect-batch") options.connectBatch = std::atoi(arguments.value());
        else if (name == "--perf-control") options.perfControl = arguments.value();
        else if (name == "--tls") options.tls = true;
        else if (name == "--ws") options.webSocket = true;
        else if (name == "--handshakes") options.handshakes = std::atof(arguments.value());
        else if (name == "--resume") options.resume = true;
        else if (name == "--amplification") options.amplification = true;
        else if (name == "--reader-rate") options.readerRate = std::strtoull(arguments.value(), nullptr, 10);
        else if (name == "--spammer") options.spammer = std::atoi(arguments.value()) != 0;
        else if (name == "--swarm") options.swarm = toCount(arguments.value());
        else if (name == "--swarm-rate") options.swarmRate = std::atof(arguments.value());
        else if (name == "--seconds") options.seconds = std::atof(arguments.value());
        else if (name == "--storm") options.storm = true;
        else if (name == "--pages") options.pages = toCount(arguments.value());
        else if (name == "--behind") options.behind = std::strtoull(arguments.value(), nullptr, 10);
        else if (name == "--web-port") options.webPort = std::atoi(arguments.value());
        else if (name == "--stream-rate") options.streamRate = std::atof(arguments.value());
        else arguments.reject();
    }
    if (!options.ports.empty()) {
        if (portGiven)
            arguments.usage("--port and --ports exclude each other");
        options.port = options.ports.front();
        if (options.receivers < options.ports.size())
            arguments.usage("--ports: at least one receiver per hub");
    }
    arguments.requireLoopbackHub(options.host, options.port);
    if (!options.hubPids.empty())
        options.hubPid = options.hubPids.front();
    if (options.receivers < 1 || options.senders < 1 || options.size < 1 || options.window < 1 || options.count < 1)
        arguments.usage("--receivers, --senders, --size, --window and --count must be >= 1");
    if (options.timeout <= 0 || options.connectBatch < 1)
        arguments.usage("bad --timeout or --connect-batch");
    if (options.latency)
        options.senders = 1;
    if (options.chat && (options.senders != 1 || options.latency || options.holding()))
        arguments.usage("--text chat is for throughput runs with one sender");
    if (options.handshakes < 0 || (options.resume && options.handshakes == 0))
        arguments.usage("--resume goes with --handshakes SEC");
    if ((options.handshakes > 0) + options.amplification + options.storm + options.holding() + options.latency > 1)
        arguments.usage("--handshakes, --amplification, --storm, --hold and --latency exclude each other");
    if (options.storm && (options.tls || options.webSocket || !options.ports.empty()))
        arguments.usage("--storm is plain TCP to --port and its own WebSocket at --web-port, on one hub");
    if (options.storm && (options.pages < 1 || options.webPort <= 0 || options.webPort > 65535 ||
                          options.streamRate <= 0 || options.seconds <= 0))
        arguments.usage("--storm needs --pages >= 1, a --web-port, and --stream-rate and --seconds > 0");
    if (options.handshakes > 0 && options.webSocket)
        arguments.usage("--handshakes are TLS's, not a WebSocket's");
    options.tls = options.tls || options.handshakes > 0;
    if (options.amplification && (options.tls || options.webSocket || !options.ports.empty()))
        arguments.usage("--amplification is plain TCP to one hub");
    if (options.amplification && (options.seconds <= 0 || options.swarmRate <= 0))
        arguments.usage("--seconds and --swarm-rate must be > 0");
    if (options.procs <= 0)
        options.procs = int(std::clamp(sysconf(_SC_NPROCESSORS_ONLN) / 2, 1L, 4L));
    // R0 stays in this process in the fan-out modes; in the others every
    // receiver is in a receiver process, handshakes take the processes for
    // themselves, and a storm gives them to its pages.
    const uint64_t remote = options.storm ? options.pages
                            : options.amplification ? options.receivers : options.receivers - 1;
    if (options.handshakes == 0)
        options.procs = int(std::min<uint64_t>(uint64_t(options.procs), remote));
    return options;
}

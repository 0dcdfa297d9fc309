// What giving back the reading of many clients at once costs the room, and
// closing them all just after: the room on I/O threads in this process, N
// loopback clients (both ends here, so N is bounded by half the open-files
// limit), each with one chunk held while reading is paused; then reading
// resumes for all at once. One line for N/4 clients and one for N:
//
//   clients  release-ms  read-all-ms  close-ms
//
// release-ms: the call that gives every hold back; read-all-ms: until the
// read handler has taken every chunk; close-ms: Close() called at once after
// such a release, until it returns with every client freed. A step linear in
// the clients makes the second line about 4 times the first; a quadratic
// one, about 16 times.
//
//   trelvana_massrelease [N] [THREADS]    (default 8000 clients, 8 threads)

#include "RelayHubFixture.h"
#include "TServerClientWinSocket.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sys/resource.h>

namespace {

constexpr int kConnectBatch = 1000; // well inside the listen queue
constexpr int kWaitMs = 120000;

double msSince(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

struct Figures {
    double releaseMs = 0;
    double afterMs = 0;
};

// A hub with `n` clients, each with a chunk held; reading given back to all
// at once, then either everything read or the hub closed at once.
std::optional<Figures> measure(int n, int threads, bool close)
{
    ServerSettings settings = loopbackSettings();
    settings.ioThreads = threads;
    RelayHubFixture hub(settings);
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    while (int(clients.size()) < n) {
        for (auto &client : hub.connect(std::min(kConnectBatch, n - int(clients.size()))))
            clients.push_back(std::move(client));
    }
    TServerWinSocket &list = hub.server.Socket();
    if (list.ActiveConnections() != n)
        return std::nullopt;
    int read = 0;
    list.setReadHandler([&](TServerClientWinSocket &client) { read += client.ReceiveText().isEmpty() ? 0 : 1; });
    list.pauseReading(true);
    for (const auto &client : clients) {
        if (!client->send("x"))
            return std::nullopt;
    }
    const bool held = pumpUntil([&] {
        int count = 0;
        for (int i = 0; i < list.ActiveConnections(); ++i)
            count += list.Connections(i).holds(ReadHold::Paused) ? 1 : 0;
        return count == n;
    }, kWaitMs);
    if (!held)
        return std::nullopt;
    Figures figures;
    QElapsedTimer timer;
    timer.start();
    list.pauseReading(false);
    figures.releaseMs = msSince(timer);
    timer.restart();
    if (close) {
        list.Close();
        if (list.ActiveConnections() != 0)
            return std::nullopt;
    } else if (!pumpUntil([&] { return read == n; }, kWaitMs)) {
        return std::nullopt;
    }
    figures.afterMs = msSince(timer);
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const int n = argc > 1 ? std::atoi(argv[1]) : 8000;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    if (n < 4 || threads < 2 || rlim_t(2 * n + 64) > limit.rlim_cur) {
        std::fprintf(stderr, "trelvana_massrelease: N from 4 to %d (half the open-files limit), THREADS 2 or more\n",
                     int(limit.rlim_cur / 2) - 32);
        return 2;
    }
    std::printf("clients  release-ms  read-all-ms  close-ms\n");
    for (const int clients : {n / 4, n}) {
        const std::optional<Figures> reading = measure(clients, threads, false);
        const std::optional<Figures> closing = measure(clients, threads, true);
        if (!reading || !closing) {
            std::fprintf(stderr, "trelvana_massrelease: the hub did not take %d clients in time\n", clients);
            return 1;
        }
        std::printf("%7d  %10.1f  %11.1f  %8.1f\n", clients, reading->releaseMs, reading->afterMs, closing->afterMs);
    }
    return 0;
}

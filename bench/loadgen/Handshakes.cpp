#include "Handshakes.h"

#include "Clock.h"
#include "Connection.h"
#include "Door.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr int kStepTimeoutMs = 5000;
constexpr int64_t kTicketWait = 1000 * kMs;

// One process's figures, in a mapping shared with the parent.
struct alignas(64) HandshakeSlot {
    std::atomic<uint64_t> counted{0};
    std::atomic<uint64_t> notResumed{0};
    std::atomic<uint64_t> failed{0};
    std::atomic<int64_t> elapsedNs{0};
    char error[200] = {};  // the first failure, set once, before failed grows
};

// Reads the first connection until it holds a session that can be resumed,
// or a second passes. True if it does.
bool awaitTicket(Connection &connection)
{
    fcntl(connection.fd, F_SETFL, fcntl(connection.fd, F_GETFL) | O_NONBLOCK);
    unsigned char sink[4096];
    const int64_t deadline = nowNs() + kTicketWait;
    while (!SSL_SESSION_is_resumable(SSL_get0_session(connection.ssl))) {
        if (nowNs() > deadline)
            return false;
        pollfd readable{connection.fd, POLLIN, 0};
        poll(&readable, 1, 50);
        size_t n = 0;
        if (connection.read(sink, sizeof sink, n) == Connection::Io::Closed)
            return false;
    }
    return true;
}

void noteFailure(HandshakeSlot &slot, const std::string &why)
{
    if (slot.failed.load() == 0)
        std::snprintf(slot.error, sizeof slot.error, "%s", why.c_str());
    slot.failed.fetch_add(1);
}

// A connection dialled and through the handshake; fd -1 and why on failure.
Connection shakeOne(const Door &door, int port, SSL_SESSION *session, std::string &why)
{
    Connection connection = door.dial(port, kStepTimeoutMs, why);
    if (connection.fd >= 0 && !door.enter(connection, session, why))
        connection.drop();
    return connection;
}

[[noreturn]] void shakeHands(const Options &options, HandshakeSlot &slot)
{
    const Door door(options);
    std::string why;
    SSL_SESSION *session = nullptr;
    if (options.resume) {
        Connection first = shakeOne(door, options.port, nullptr, why);
        if (first.fd < 0) {
            noteFailure(slot, why);
            _exit(1);
        }
        if (!awaitTicket(first)) {
            noteFailure(slot, "no resumable session within a second of the first handshake");
            _exit(1);
        }
        session = SSL_get1_session(first.ssl);
        first.drop();
    }
    const int64_t start = nowNs(), end = start + int64_t(options.handshakes * 1e9);
    while (nowNs() < end) {
        Connection connection = shakeOne(door, options.port, session, why);
        if (connection.fd < 0) {
            noteFailure(slot, why);
            usleep(1000);  // a hub that refuses must not turn this into a spin
            continue;
        }
        if (!session || SSL_session_reused(connection.ssl))
            slot.counted.fetch_add(1, std::memory_order_relaxed);
        else
            slot.notResumed.fetch_add(1, std::memory_order_relaxed);
        connection.drop();
    }
    slot.elapsedNs.store(nowNs() - start);
    SSL_SESSION_free(session);
    _exit(0);
}

}  // namespace

int runHandshakes(const Options &options)
{
    const size_t processes = size_t(options.procs);
    void *mapping = mmap(nullptr, sizeof(HandshakeSlot) * processes, PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    auto *slots = static_cast<HandshakeSlot *>(mapping);
    for (size_t p = 0; p < processes; ++p)
        new (&slots[p]) HandshakeSlot;

    const pid_t parent = getpid();
    std::vector<pid_t> pids;
    for (size_t p = 0; p < processes; ++p) {
        const pid_t pid = fork();
        if (pid < 0) {
            std::perror("fork");
            for (pid_t child : pids)
                kill(child, SIGKILL);
            break;
        }
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(3);
            // The loop ends by itself; this bounds a process stuck anyway.
            alarm(unsigned(options.handshakes) + 30);
            shakeHands(options, slots[p]);
        }
        pids.push_back(pid);
    }
    bool allExited = pids.size() == processes;
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        allExited = allExited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    double rate = 0;
    uint64_t counted = 0, notResumed = 0, failed = 0;
    const char *error = "";
    for (size_t p = 0; p < processes; ++p) {
        const HandshakeSlot &slot = slots[p];
        counted += slot.counted.load();
        notResumed += slot.notResumed.load();
        failed += slot.failed.load();
        if (slot.failed.load() && !*error)
            error = slot.error;
        if (slot.elapsedNs.load() > 0)
            rate += double(slot.counted.load()) / (double(slot.elapsedNs.load()) / 1e9);
    }
    std::fprintf(stderr,
                 "trelvana_loadgen: %s handshakes, %zu process(es), %.1f s: %" PRIu64 " counted, %" PRIu64
                 " not resumed, %" PRIu64 " failed%s%s\n",
                 options.resume ? "resumed" : "full", processes, options.handshakes, counted, notResumed, failed,
                 *error ? "; first failure: " : "", error);
    const bool ok = allExited && !failed && counted;
    std::printf("result mode=handshakes ok=%d%s handshakes_per_s=%.0f not_resumed=%" PRIu64 "\n", ok ? 1 : 0,
                ok ? "" : " error=handshake_failed", ok ? rate : 0.0, notResumed);
    return ok ? 0 : 1;
}

/*
 * Opens TCP connections without blocking and keeps them open, retrying those that fail. Waiting
 * clients sit in a queue per port, ordered by due time; pump() starts those that are due, epoll
 * reports how each connect ended, and reset() puts a failed one back in the queue with a longer
 * delay. The caller drives all this: it must call pump() regularly and pass events on by client
 * index. The counts of clients up and synced are kept in step with each state change, so these
 * methods rely on the state being right when they are called.
 */
#include "ClientSet.h"

#include "Clock.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr int64_t kGhostAfter = 2500 * kMs;
// Long enough for a dropped SYN to be sent again, which first happens after about 1 s, before the
// attempt is given up.
constexpr int64_t kConnectTimeout = 4000 * kMs;

}  // namespace

ClientSet::ClientSet(const Options &options, size_t count, Opening opening, const std::vector<int> &ports)
    : clients_(count), batch_(options.connectBatch)
{
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> distinct;
    for (size_t i = 0; i < count; ++i) {
        const int port = ports.empty() ? options.port : ports[i];
        const auto known = std::find(distinct.begin(), distinct.end(), port);
        // For a port not seen before, find() returns end(), whose distance is the index the port
        // gets when it is appended below. Ports 7001, 7002, 7001 give targets 0, 1, 0. It is
        // computed before push_back(), which may invalidate the iterator.
        clients_[i].target = uint32_t(known - distinct.begin());
        if (known == distinct.end())
            distinct.push_back(port);
    }
    if (distinct.empty())
        distinct.push_back(options.port);
    targets_.resize(distinct.size());
    for (size_t t = 0; t < distinct.size(); ++t) {
        Target &target = targets_[t];
        target.acceptQueue = std::make_unique<AcceptQueue>(options.host, distinct[t]);
        target.address.sin_family = AF_INET;
        target.address.sin_port = htons(uint16_t(distinct[t]));
        inet_pton(AF_INET, options.host.c_str(), &target.address.sin_addr);
    }
    if (opening == Opening::Connect) {
        // Time 0 is always past, so the first pump() may start them at once; equal times are
        // ordered by index.
        for (uint32_t i = 0; i < count; ++i)
            queue(i, 0);
    }
}

// Each connection's TLS state is freed with it (the process's exit would
// only close the descriptors).
ClientSet::~ClientSet()
{
    for (Client &client : clients_)
        client.connection.drop();
    close(epoll_);
}

void ClientSet::pump(int64_t now)
{
    for (size_t k = 0; k < connecting_.size();) {
        const uint32_t i = connecting_[k];
        // reset() leaves the client Idle, and k is not advanced, so the next pass finds the same
        // entry no longer Connecting and removes it. This sweep runs before any start(), so a
        // client that is started again is not listed twice.
        if (clients_[i].state == Client::State::Connecting && now - clients_[i].since > kConnectTimeout) {
            reset(i, now);
        } else if (clients_[i].state != Client::State::Connecting) {
            connecting_[k] = connecting_.back();
            connecting_.pop_back();
        } else {
            ++k;
        }
    }
    // The batch limit is shared by the ports, and those with a lower index draw on it first.
    int room = batch_ - int(connecting_.size());
    for (uint32_t t = 0; t < targets_.size() && room > 0; ++t) {
        Target &target = targets_[t];
        if (target.due.empty() || target.due.top().first > now)
            continue;
        int here = room;
        uint32_t queued = 0, limit = 0;
        if (target.acceptQueue->read(queued, limit)) {
            // Keep (in flight + not yet accepted) within the backlog, which also
            // keeps the SYN queue short enough that no cookies are sent.
            const int inFlight = int(std::count_if(connecting_.begin(), connecting_.end(),
                                                   [&](uint32_t i) { return clients_[i].target == t; }));
            // With a limit of 128, 100 queued and 20 in flight, 8 more may start. A limit of 0
            // still counts as 1, so that one connect can be tried, and a result of zero or less
            // starts none. If the queue cannot be read, only the batch limit holds.
            here = std::min(here, std::max(int(limit), 1) - int(queued) - inFlight);
        }
        while (here-- > 0 && !target.due.empty() && target.due.top().first <= now) {
            const uint32_t i = target.due.top().second;
            target.due.pop();
            start(i, now);
            --room;
        }
    }
}

void ClientSet::adopt(uint32_t i, const Connection &connection, int64_t now)
{
    Client &client = clients_[i];
    client.connection = connection;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = i;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, connection.fd, &event);
    client.state = Client::State::Up;
    client.since = now;
    ++up_;
}

bool ClientSet::onConnectEvent(uint32_t i, int64_t now)
{
    int error = 0;
    socklen_t length = sizeof error;
    // A socket becomes writable both when a connect succeeds and when it fails; SO_ERROR tells
    // which.
    if (getsockopt(clients_[i].connection.fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
        error = errno;
    if (error) {
        reset(i, now);
        return false;
    }
    setUp(i, now);
    return true;
}

void ClientSet::reset(uint32_t i, int64_t now)
{
    Client &client = clients_[i];
    // Done before the branch below, because kill() does not touch synced_.
    if (client.synced)
        --synced_;
    client.synced = false;
    if (client.connection.ssl || client.connection.webSocket) {
        kill(i);
        return;
    }
    if (client.state == Client::State::Up)
        --up_;
    client.connection.drop();
    client.wantsOut = false;
    client.state = Client::State::Idle;
    client.data = 0;
    ++reconnects_;
    // The delay doubles from 5 ms: 5, 10, 20 and so on, up to 320 ms from the seventh attempt,
    // where the shift stops at 6.
    const int64_t backoff = std::min<int64_t>(500 * kMs, (int64_t(1) << std::min(client.attempts, 6u)) * 5 * kMs);
    ++client.attempts;
    queue(i, now + backoff);
}

// A Dead client is not queued, so pump() will not open it again.
void ClientSet::kill(uint32_t i)
{
    Client &client = clients_[i];
    if (client.state == Client::State::Up)
        --up_;
    client.connection.drop();
    client.state = Client::State::Dead;
}

void ClientSet::markSynced(uint32_t i)
{
    if (!clients_[i].synced) {
        clients_[i].synced = true;
        ++synced_;
    }
}

void ClientSet::setEvents(uint32_t i, uint32_t events)
{
    // EPOLL_CTL_MOD replaces the stored data as well as the mask, so the index has to be given
    // again.
    epoll_event event{};
    event.events = events;
    event.data.u64 = i;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, clients_[i].connection.fd, &event);
}

void ClientSet::reapGhosts(int64_t now)
{
    for (uint32_t i = 0; i < clients_.size(); ++i) {
        const Client &client = clients_[i];
        // TLS and WebSocket clients are passed over, since reset() would kill them for good.
        if (client.state == Client::State::Up && !client.synced && now - client.since > kGhostAfter &&
            !client.connection.ssl && !client.connection.webSocket)
            reset(i, now);
    }
}

std::vector<Connection> ClientSet::release()
{
    std::vector<Connection> all;
    for (Client &client : clients_) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, client.connection.fd, nullptr);  // the new owner registers it
        all.push_back(client.connection);
        // Gives up ownership: otherwise the destructor's drop() would close descriptors the caller
        // now holds.
        client.connection = Connection{};
    }
    return all;
}

void ClientSet::start(uint32_t i, int64_t now)
{
    Client &client = clients_[i];
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    client.connection = Connection::plain(fd);
    if (fd < 0) {
        client.state = Client::State::Idle;
        // No socket could be made, perhaps for want of descriptors. This retry has a fixed delay
        // and neither counts as a reconnect nor lengthens the backoff.
        queue(i, now + 50 * kMs);
        return;
    }
    // Abortive close: thousands of clients per run must not pile up in TIME_WAIT.
    const linger abortive{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client.since = now;
    const sockaddr_in &address = targets_[client.target].address;
    const int connected = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    if (connected < 0 && errno != EINPROGRESS) {
        client.state = Client::State::Connecting;  // so that reset() does not count it as up
        reset(i, now);
        return;
    }
    epoll_event event{};
    // The end of a pending connect shows as writable, so EPOLLOUT is awaited until then. The
    // socket must be registered before setUp(), which only modifies an existing registration.
    event.events = connected == 0 ? EPOLLIN : EPOLLOUT;
    event.data.u64 = i;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    if (connected == 0) {
        setUp(i, now);
    } else {
        client.state = Client::State::Connecting;
        connecting_.push_back(i);
    }
}

void ClientSet::setUp(uint32_t i, int64_t now)
{
    Client &client = clients_[i];
    client.state = Client::State::Up;
    client.since = now;
    ++up_;
    // Stops waiting for EPOLLOUT: an idle connected socket is nearly always writable and would
    // wake epoll without pause.
    setEvents(i, EPOLLIN);
}

std::vector<int> connectAll(const Options &options, size_t n, int64_t deadline, uint64_t &reconnects)
{
    return connectAll(options, std::vector<int>(n, options.port), deadline, reconnects);
}

std::vector<int> connectAll(const Options &options, const std::vector<int> &ports, int64_t deadline,
                            uint64_t &reconnects)
{
    const size_t n = ports.size();
    ClientSet all(options, n, ClientSet::Opening::Connect, ports);
    std::vector<epoll_event> events(256);
    char sink[512];
    while (all.up() < n) {
        const int64_t now = nowNs();
        if (now > deadline) {
            // release() also returns connections already up, so they are closed here, as the
            // caller gets no descriptors to close.
            for (Connection &connection : all.release())
                connection.drop();
            return {};
        }
        all.pump(now);
        // The handshake completes in the kernel; what we are waiting for is
        // the hub draining its accept queue, which no descriptor signals.
        const timespec pause{0, 100 * 1000};
        // epoll_pwait2() can wait for 100 microseconds, where epoll_wait() counts in whole
        // milliseconds. On a kernel without it the wait is 1 ms, so pump() runs less often.
        int ready = epoll_pwait2(all.epollFd(), events.data(), int(events.size()), &pause, nullptr);
        if (ready < 0 && errno == ENOSYS)
            ready = epoll_wait(all.epollFd(), events.data(), int(events.size()), 1);
        for (int e = 0; e < ready; ++e) {
            const uint32_t i = uint32_t(events[size_t(e)].data.u64);
            if (all[i].state == Client::State::Connecting) {
                all.onConnectEvent(i, nowNs());
            } else if (all[i].state == Client::State::Up) {  // nothing is sent yet: this is the hub turning us away
                const ssize_t got = recv(all[i].connection.fd, sink, sizeof sink, MSG_DONTWAIT);
                // A close or a real error queues the client again, which lowers up() and keeps the
                // loop going. Bytes that do arrive are discarded.
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                    all.reset(i, nowNs());
            }
        }
    }
    reconnects = all.reconnects();
    std::vector<int> fds;
    for (const Connection &connection : all.release())
        fds.push_back(connection.fd);
    return fds;
}

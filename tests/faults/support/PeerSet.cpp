/*
 * Drives many loopback TCP clients from one thread through a single epoll set. connect() adds a
 * client and returns its index, which stays valid because closing a client keeps its slot. send()
 * writes what it can at once; the rest, along with background connects and all reading, advances
 * only while the caller runs pump() or a method that pumps. After a client's state changes,
 * watch() recomputes the events epoll should report for it. Paced readers bypass those read events
 * and are served by time at the end of each round.
 */
#include "PeerSet.h"

#include <QDeadlineTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Bytes one client may take per wake-up before the others get their turn.
constexpr qsizetype kReadPerEvent = 1 << 20;

qint64 steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}
} // namespace

PeerSet::PeerSet(quint16 port) : port_(port), epollFd_(epoll_create1(EPOLL_CLOEXEC)) {}

PeerSet::~PeerSet()
{
    for (auto &peer : peers_) {
        if (peer->fd >= 0)
            ::close(peer->fd);
    }
    ::close(epollFd_);
}

int PeerSet::connect(const PeerOptions &options)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // The receive buffer and segment size must be set before connecting, because the handshake
    // announces the segment size and fixes the window scaling.
    if (options.receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
    if (options.noDelay) {
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    if (options.maxSegment > 0)
        setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &options.maxSegment, sizeof options.maxSegment);
    if (!options.waitForConnect)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool done = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    // On a non-blocking socket EINPROGRESS means the connect is still under way; pump() learns its
    // outcome later.
    if (!done && (options.waitForConnect || errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    // A client that waited for its connect becomes non-blocking only here. Without this, one recv
    // or send could hold up the whole loop.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto peer = std::make_unique<Peer>();
    peer->fd = fd;
    peer->options = options;
    peer->connected = done;
    peers_.push_back(std::move(peer));
    const int index = size() - 1;
    // Registered with an empty mask, since watch() only modifies an existing entry and fills in
    // the real events.
    epoll_event event{0, {}};
    event.data.u64 = std::uint64_t(index);
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &event);
    watch(index);
    if (options.readRate > 0)
        paced_.push_back(index);
    return index;
}

// Readable unless stalled, paced (pump() reads those when they are due) or
// ended; writable while connecting or while the outbox holds bytes.
void PeerSet::watch(int index)
{
    Peer &peer = (*this)[index];
    if (peer.fd < 0)
        return;
    std::uint32_t events = 0;
    if (!peer.ended && !peer.options.stalled && peer.options.readRate == 0)
        events |= EPOLLIN | EPOLLRDHUP;
    if (!peer.ended && (!peer.connected || !outboxEmpty(index)))
        events |= EPOLLOUT;
    epoll_event event{events, {}};
    event.data.u64 = std::uint64_t(index);
    epoll_ctl(epollFd_, EPOLL_CTL_MOD, peer.fd, &event);
}

void PeerSet::send(int index, const QByteArray &data)
{
    Peer &peer = (*this)[index];
    if (peer.ended || peer.fd < 0)
        return;
    // A drained outbox is replaced; otherwise the data goes behind the unsent rest. With 10 bytes
    // queued and 4 sent, appending 3 makes 13, and writing goes on at offset 4.
    if (outboxEmpty(index)) {
        peer.outbox = data;
        peer.outboxDone = 0;
    } else {
        peer.outbox.append(data);
    }
    if (peer.connected)
        writeTo(peer);
    watch(index);
}

bool PeerSet::sendAll(int index, const QByteArray &data, int timeoutMs)
{
    send(index, data);
    // An ended client also stops the wait, as its outbox may never drain, and then counts as
    // failure. Success means the kernel took the bytes, not that the hub read them. On a timeout
    // the rest stays queued.
    return pumpUntil([&] { return outboxEmpty(index) || (*this)[index].ended; }, timeoutMs)
        && !(*this)[index].ended;
}

void PeerSet::close(int index)
{
    Peer &peer = (*this)[index];
    if (peer.fd < 0)
        return;
    ::close(peer.fd); // also leaves the epoll set
    // Clearing the descriptor keeps a later close() or the destructor from closing a reused
    // number.
    peer.fd = -1;
    peer.ended = true;
}

void PeerSet::reset(int index)
{
    Peer &peer = (*this)[index];
    if (peer.fd < 0)
        return;
    linger option{1, 0};
    setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    close(index);
}

void PeerSet::shutdownWrite(int index)
{
    // The outbox is not flushed first: bytes still in it would fail to send afterwards and end the
    // client, so let it drain before calling this.
    Peer &peer = (*this)[index];
    if (peer.fd >= 0)
        ::shutdown(peer.fd, SHUT_WR);
}

void PeerSet::resume(int index)
{
    (*this)[index].options.stalled = false;
    watch(index);
}

void PeerSet::pump(int waitMs)
{
    epoll_event events[512];
    const int ready = epoll_wait(epollFd_, events, 512, untilPacedRead(waitMs));
    for (int i = 0; i < ready; ++i) {
        const int index = int(events[i].data.u64);
        Peer &peer = (*this)[index];
        // An onData callback earlier in this round may have closed this client after its event was
        // fetched.
        if (peer.fd < 0)
            continue;
        if (!peer.connected && (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
            int error = 0;
            socklen_t length = sizeof error;
            // Writability alone does not prove that a background connect succeeded; SO_ERROR holds
            // its result.
            getsockopt(peer.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                end(peer, error);
                watch(index);
                continue;
            }
            peer.connected = true;
        }
        if (peer.connected && (events[i].events & EPOLLOUT))
            writeTo(peer);
        // Hang-ups and errors go through a read too, so that recv delivers any remaining data
        // before it reports the end.
        if ((events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && peer.options.readRate == 0)
            readFrom(peer, kReadPerEvent);
        watch(index);
    }
    readPaced();
}

// The wait, shortened so that no paced reader misses its turn.
int PeerSet::untilPacedRead(int waitMs) const
{
    if (paced_.empty() || waitMs <= 0)
        return waitMs;
    qint64 next = steadyNs() + qint64(waitMs) * 1000000;
    for (const int index : paced_) {
        const Peer &peer = *peers_[std::size_t(index)];
        if (!peer.ended && !peer.options.stalled)
            next = std::min(next, peer.nextReadNs);
    }
    // Rounded up to whole milliseconds, so 1.2 ms left waits 2 rather than spinning on short
    // waits. An overdue read gives a negative value, clamped to 0.
    return int(std::clamp<qint64>((next - steadyNs() + 999999) / 1000000, 0, waitMs));
}

// A token bucket one piece deep: a paced reader that found nothing waiting
// does not save up for a burst later.
void PeerSet::readPaced()
{
    if (paced_.empty())
        return;
    const qint64 now = steadyNs();
    for (const int index : paced_) {
        Peer &peer = (*this)[index];
        if (peer.fd < 0 || peer.ended || peer.options.stalled || now < peer.nextReadNs)
            continue;
        const qint64 before = peer.received;
        readFrom(peer, peer.options.readPiece);
        const qint64 took = peer.received - before;
        if (took > 0) {
            const qint64 pieceNs = qint64(double(peer.options.readPiece) * 1e9 / double(peer.options.readRate));
            const qint64 tookNs = qint64(double(took) * 1e9 / double(peer.options.readRate));
            // The next turn moves on by the time the bytes taken are worth, from a base at most
            // one piece in the past. With 65536-byte pieces at 65536 bytes a second, a reader long
            // idle may take two pieces back to back, then waits a second; a read of 16384 bytes
            // costs only 0.25 s.
            peer.nextReadNs = std::max(peer.nextReadNs, now - pieceNs) + tookNs;
        }
    }
}

bool PeerSet::pumpUntil(const std::function<bool()> &pred, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        // Short waits let pred() be checked again even when no client has an event, as when it
        // depends on the hub's process.
        pump(int(std::min<qint64>(5, deadline.remainingTime())));
    }
    return true;
}

void PeerSet::readFrom(Peer &peer, qsizetype limit)
{
    if (peer.options.stalled || peer.ended)
        return;
    // Shared by all clients, so the view given to onData holds only during the call; a callback
    // must copy what it wants to keep.
    static char buffer[256 * 1024];
    for (qsizetype taken = 0; taken < limit;) {
        const std::size_t want = std::size_t(std::min<qsizetype>(qsizetype(sizeof buffer), limit - taken));
        const ssize_t n = ::recv(peer.fd, buffer, want, 0);
        if (n > 0) {
            const QByteArrayView data(buffer, n);
            peer.received += n;
            taken += n;
            peer.digest.addData(data);
            if (peer.options.keep)
                peer.stream.append(data);
            if (peer.onData)
                peer.onData(data);
            continue;
        }
        if (n == 0)
            end(peer, 0);
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            end(peer, errno);
        // When nothing is waiting the client simply stays open, and a later round tries again.
        return;
    }
}

void PeerSet::writeTo(Peer &peer)
{
    while (!peer.ended && peer.outboxDone < peer.outbox.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that would kill the test.
        const ssize_t n = ::send(peer.fd, peer.outbox.constData() + peer.outboxDone,
                                 std::size_t(peer.outbox.size() - peer.outboxDone), MSG_NOSIGNAL);
        if (n > 0) {
            peer.outboxDone += n;
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            end(peer, errno);
        return;
    }
    if (peer.outboxDone == peer.outbox.size()) {
        peer.outbox.clear();
        peer.outboxDone = 0;
    }
}

// Only marks the client: the descriptor stays open until close() or the destructor, and what was
// received can still be examined.
void PeerSet::end(Peer &peer, int error)
{
    peer.ended = true;
    peer.error = error;
}

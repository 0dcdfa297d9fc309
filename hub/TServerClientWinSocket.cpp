#include "TServerClientWinSocket.h"

#include "ConnectionOwner.h"
#include "ESocketError.h"

#include <algorithm>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace {

constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP;

// Queued chunks handed to the kernel in one gathering send.
constexpr int kChunksPerSend = 64;

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace

TServerClientWinSocket::TServerClientWinSocket(SocketDescriptor socket, EventPoller &poller, ConnectionOwner &owner)
    : socket_(std::move(socket)), poller_(poller), owner_(owner)
{
    poller_.add(socket_.get(), kReadEvents, this);
}

TServerClientWinSocket::~TServerClientWinSocket()
{
    Close(); // the server forgets it before it goes
}

QByteArray TServerClientWinSocket::ReceiveText()
{
    if (!connected())
        return {};
    int waiting = 0;
    if (ioctl(fd(), FIONREAD, &waiting) != 0 || waiting <= 0)
        return {};
    // The kernel grows a fast sender's receive buffer to tens of MiB; taking
    // all of it as one chunk would put every queue that far past the marks
    // (and a second such chunk a reader that keeps up past the cap).
    waiting = std::min(waiting, kMaxChunkBytes);
    QByteArray chunk(waiting, Qt::Uninitialized);
    const ssize_t got = ::recv(fd(), chunk.data(), static_cast<size_t>(waiting), MSG_DONTWAIT);
    if (got < 0) {
        if (!wouldBlock(errno))
            Close();
        return {};
    }
    chunk.truncate(got);
    return chunk;
}

void TServerClientWinSocket::SendText(const QByteArray &data)
{
    if (!connected() || data.isEmpty())
        return;
    if (!queue_.empty()) {
        enqueue(data, 0);
        return;
    }
    const ssize_t sent = ::send(fd(), data.constData(), static_cast<size_t>(data.size()),
                                MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
        const int error = errno;
        if (!wouldBlock(error)) {
            Close();
            throw ESocketError::fromErrno(error, "send");
        }
        enqueue(data, 0);
    } else if (sent < data.size()) {
        enqueue(data, sent);
    }
}

void TServerClientWinSocket::enqueue(const QByteArray &data, qsizetype offset)
{
    const bool wasEmpty = queue_.empty();
    queue_.push(data, offset);
    if (queue_.heldMemory() > kMaxQueuedBytes) {
        cut(CutReason::OverQueueCap);
        return;
    }
    if (wasEmpty && !updateInterest())
        return;
    owner_.queueGrew(*this);
}

void TServerClientWinSocket::drainQueue()
{
    std::size_t sentNow = 0;
    while (!queue_.empty()) {
        // One gathering send takes as many queued chunks as the socket will:
        // a client that fell behind by many chunks costs one system call
        // per wake-up, not one per chunk.
        iovec parts[kChunksPerSend];
        const int count = queue_.gather(parts, kChunksPerSend);
        std::size_t offered = 0;
        for (int i = 0; i < count; ++i)
            offered += parts[i].iov_len;
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(count);
        const ssize_t sent = ::sendmsg(fd(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (!wouldBlock(errno)) {
                Close();
                return;
            }
            break;
        }
        queue_.consume(std::size_t(sent));
        sentNow += std::size_t(sent);
        if (std::size_t(sent) < offered)
            break; // the socket is full: EPOLLOUT says when to go on
    }
    if (queue_.empty() && !updateInterest())
        return;
    if (sentNow > 0)
        owner_.queueShrank(*this, sentNow);
}

bool TServerClientWinSocket::suspendReading()
{
    readingSuspended_ = true;
    return updateInterest();
}

bool TServerClientWinSocket::resumeReading()
{
    readingSuspended_ = false;
    return updateInterest();
}

// Interest follows two facts: whether reading is allowed, and whether output
// waits. Changed only when one of them changes, so an uncongested client
// costs no epoll_ctl at all.
bool TServerClientWinSocket::updateInterest()
{
    if (!connected())
        return false;
    const bool writable = !queue_.empty();
    const std::uint32_t events = (readingSuspended_ ? 0u : kReadEvents) | (writable ? std::uint32_t(EPOLLOUT) : 0u);
    if (!poller_.modify(fd(), events, this)) {
        // Without the kernel's watch the queue would never drain, or the
        // client never be read: it goes, like any other failed connection.
        Close();
        return false;
    }
    return true;
}

void TServerClientWinSocket::Close()
{
    if (!connected())
        return;
    closeSocket();
    owner_.closed(*this);
}

void TServerClientWinSocket::cut(CutReason reason)
{
    if (!connected())
        return;
    owner_.cutting(*this, reason);
    socket_.resetOnClose();
    Close();
}

void TServerClientWinSocket::closeSocket()
{
    poller_.remove(socket_.get());
    socket_.reset();
    queue_.clear();
}

void TServerClientWinSocket::onEvents(std::uint32_t events)
{
    if (!connected())
        return;
    if (events & EPOLLOUT)
        drainQueue();
    if (!connected())
        return;
    if (readingSuspended_) {
        // A reset or a failed socket is reported whatever the interest; its
        // data is lost to the reset anyway, and level-triggered it would be
        // reported on every pass until it is closed.
        if (events & (EPOLLHUP | EPOLLERR))
            Close();
        return;
    }
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        // Data first: a peer that sends and closes still has its last chunk
        // relayed; the close is seen again on the next pass.
        int waiting = 0;
        if (ioctl(fd(), FIONREAD, &waiting) == 0 && waiting > 0)
            owner_.readable(*this);
        else
            Close();
    } else if (events & EPOLLIN) {
        owner_.readable(*this);
    }
}

#include "TServerClientWinSocket.h"

#include "ESocketError.h"
#include "TServerWinSocket.h"

#include <algorithm>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP;

// What a queued chunk holds beyond its bytes: its slot in the queue and its
// block's header and rounding. Counted toward the cap, since for chunks of a
// few bytes it is many times their size: a queue of one-byte chunks held 57
// bytes of memory per byte of data.
constexpr std::size_t kChunkOverhead = 64;

// Queued chunks handed to the kernel in one gathering send.
constexpr qsizetype kChunksPerSend = 64;

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace

TServerClientWinSocket::TServerClientWinSocket(int fd, TServerWinSocket &server)
    : fd_(fd), server_(server)
{
    try {
        server_.poller().add(fd_, kReadEvents, this);
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

TServerClientWinSocket::~TServerClientWinSocket()
{
    closeSocket();
}

QByteArray TServerClientWinSocket::ReceiveText()
{
    if (!connected())
        return {};
    int waiting = 0;
    if (ioctl(fd_, FIONREAD, &waiting) != 0 || waiting <= 0)
        return {};
    QByteArray chunk(waiting, Qt::Uninitialized);
    const ssize_t got = ::recv(fd_, chunk.data(), static_cast<size_t>(waiting), MSG_DONTWAIT);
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
    const ssize_t sent = ::send(fd_, data.constData(), static_cast<size_t>(data.size()),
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
    const auto remaining = static_cast<std::size_t>(data.size() - offset);
    if (queuedBytes_ + remaining + (static_cast<std::size_t>(queue_.size()) + 1) * kChunkOverhead > kMaxQueuedBytes) {
        Close();
        return;
    }
    if (queue_.empty()) {
        headOffset_ = offset;
        watchWritable(true);
    }
    queue_.push_back(data);
    queuedBytes_ += remaining;
}

void TServerClientWinSocket::drainQueue()
{
    while (!queue_.empty()) {
        // One gathering send takes as many queued chunks as the socket will:
        // a client that fell behind by many chunks costs one system call
        // per wake-up, not one per chunk.
        iovec parts[kChunksPerSend];
        const auto count = static_cast<int>(std::min<qsizetype>(queue_.size(), kChunksPerSend));
        std::size_t offered = 0;
        for (int i = 0; i < count; ++i) {
            const QByteArray &chunk = queue_[i];
            const qsizetype skip = i == 0 ? headOffset_ : 0;
            parts[i] = {const_cast<char *>(chunk.constData() + skip), static_cast<size_t>(chunk.size() - skip)};
            offered += parts[i].iov_len;
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(count);
        const ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (!wouldBlock(errno))
                Close();
            return;
        }
        queuedBytes_ -= static_cast<std::size_t>(sent);
        for (auto left = static_cast<qsizetype>(sent); left > 0;) {
            const qsizetype rest = queue_.front().size() - headOffset_;
            if (left < rest) {
                headOffset_ += left;
                break;
            }
            left -= rest;
            queue_.removeFirst(); // lets go of the shared bytes at once
            headOffset_ = 0;
        }
        if (static_cast<std::size_t>(sent) < offered)
            return; // the socket is full: EPOLLOUT says when to go on
    }
    watchWritable(false);
}

void TServerClientWinSocket::watchWritable(bool on)
{
    server_.poller().modify(fd_, on ? kReadEvents | EPOLLOUT : kReadEvents, this);
}

void TServerClientWinSocket::Close()
{
    if (!connected())
        return;
    closeSocket();
    server_.scheduleRelease();
}

void TServerClientWinSocket::closeSocket()
{
    if (!connected())
        return;
    server_.poller().remove(fd_);
    ::close(fd_);
    fd_ = -1;
    queue_ = {};
    headOffset_ = 0;
    queuedBytes_ = 0;
}

void TServerClientWinSocket::onEvents(std::uint32_t events)
{
    if (!connected())
        return;
    if (events & EPOLLOUT)
        drainQueue();
    if (!connected())
        return;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        // Data first: a peer that sends and closes still has its last chunk
        // relayed; the close is seen again on the next pass.
        int waiting = 0;
        if (ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0)
            server_.clientRead(*this);
        else
            Close();
    } else if (events & EPOLLIN) {
        server_.clientRead(*this);
    }
}

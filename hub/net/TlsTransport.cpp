#include "TlsTransport.h"

#include "TlsContext.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <new>
#include <sys/ioctl.h>
#include <sys/uio.h>

namespace {

// The most plaintext one record carries.
constexpr int kRecordBytes = 16384;

int waitingBytes(int fd)
{
    int waiting = 0;
    return ioctl(fd, FIONREAD, &waiting) == 0 ? waiting : 0;
}

} // namespace

TransportHandle TlsTransport::make(std::shared_ptr<TlsContext> context)
{
    SSL *session = SSL_new(context->get());
    if (!session)
        throw std::bad_alloc();
    SSL_set_accept_state(session);
    return TransportHandle(new TlsTransport(std::move(context), session));
}

TlsTransport::TlsTransport(std::shared_ptr<TlsContext> context, SSL *session)
    : context_(std::move(context)), session_(session)
{
}

TlsTransport::~TlsTransport()
{
    SSL_free(session_);
}

void TlsTransport::release() noexcept
{
    delete this;
}

bool TlsTransport::failedWith(int result)
{
    switch (SSL_get_error(session_, result)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return false;
    case SSL_ERROR_ZERO_RETURN:
        return true; // the peer's close_notify: an orderly end, answered in kind
    default:
        // An alert, a bad record or a reset: the connection goes quietly,
        // like a plain one that was reset.
        ERR_clear_error();
        broken_ = true;
        return true;
    }
}

void TlsTransport::closing(int, bool) noexcept
{
    if (broken_ || !SSL_is_init_finished(session_))
        return;
    // One try: close_notify goes if the socket has room for it; the peer's
    // answer is not awaited (the socket closes next).
    (void)SSL_shutdown(session_);
    ERR_clear_error();
}

std::size_t TlsTransport::heldBytes() const
{
    return handshakeBegun_ && !SSL_is_init_finished(session_) ? kHandshakeBytes : 0;
}

Handshake TlsTransport::handshake(int fd)
{
    handshakeBegun_ = true;
    if (SSL_get_fd(session_) != fd)
        SSL_set_fd(session_, fd);
    const int result = SSL_do_handshake(session_);
    if (result == 1)
        return Handshake::Done;
    switch (SSL_get_error(session_, result)) {
    case SSL_ERROR_WANT_READ:
        return Handshake::WantRead;
    case SSL_ERROR_WANT_WRITE:
        return Handshake::WantWrite;
    default:
        ERR_clear_error();
        // A peer that closes before its first byte (a port probe) began no
        // handshake that could fail.
        return BIO_number_read(SSL_get_rbio(session_)) == 0 ? Handshake::Left : Handshake::Failed;
    }
}

bool TlsTransport::inputWaiting(int fd) const
{
    // A kernel that decrypts keeps its own count, which FIONREAD need not
    // report: a read tells, and yields nothing when nothing waits.
    if (BIO_get_ktls_recv(SSL_get_rbio(session_)))
        return true;
    return SSL_pending(session_) > 0 || waitingBytes(fd) > 0;
}

std::optional<char> TlsTransport::firstWaiting(int) const
{
    char first = 0;
    if (SSL_peek(session_, &first, 1) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    return first;
}

// A record is read whole or not at all: a new one is begun only while a
// whole record still fits under the limit, so that nothing decrypted is
// left in the session, where no readiness event would ever report it. What
// waits in the kernel, encrypted, is at least what it decrypts to.
Transfer TlsTransport::receive(int fd, QByteArray &chunk, int limit)
{
    chunk = QByteArray(std::clamp(waitingBytes(fd) + SSL_pending(session_), kRecordBytes, std::max(limit, 1)),
                       Qt::Uninitialized);
    qsizetype got = 0;
    while (got < limit) {
        const int buffered = SSL_pending(session_);
        if (buffered == 0 && got > 0 && limit - got < kRecordBytes)
            break;
        const qsizetype want = buffered > 0 ? buffered : std::min<qsizetype>(kRecordBytes, limit - got);
        if (chunk.size() - got < want)
            chunk.resize(std::min<qsizetype>(limit, std::max(chunk.size() * 2, got + want)));
        const int result = SSL_read(session_, chunk.data() + got, int(std::min(want, chunk.size() - got)));
        if (result <= 0) {
            // What came before a failure is still the client's chunk; the
            // failure shows again on the next read.
            const bool failed = failedWith(result) && got == 0;
            chunk.truncate(got);
            return {got, failed};
        }
        got += result;
    }
    chunk.truncate(got);
    return {got, false};
}

// Records until all is sent or the socket is full: with partial writes on,
// one SSL_write sends one record, and a shorter transfer than asked must
// mean that the socket took no more, as it does for a plain send. A failure
// after some bytes went shows on the next send.
Transfer TlsTransport::send(int, const char *data, qsizetype size)
{
    qsizetype sent = 0;
    while (sent < size) {
        const int result = SSL_write(session_, data + sent, int(std::min<qsizetype>(size - sent, 1 << 30)));
        if (result <= 0)
            return sent > 0 ? Transfer{sent, false} : Transfer{0, failedWith(result)};
        sent += result;
    }
    return {sent, false};
}

// The parts go as one stream of records, short ones gathered a record's
// worth at a time, not a record (and a write) each: many short chunks fill
// one record. A write left waiting is asked again with the same first bytes
// and at least as many, as the library requires: a queue only grows at its
// tail.
Transfer TlsTransport::send(int fd, const iovec *parts, int count)
{
    thread_local QByteArray gathered;
    qsizetype sent = 0;
    int part = 0;
    std::size_t skip = 0; // of parts[part], already sent
    while (part < count) {
        const char *from = static_cast<const char *>(parts[part].iov_base) + skip;
        qsizetype size = qsizetype(parts[part].iov_len - skip);
        if (size >= kRecordBytes) {
            ++part; // long enough to go alone, as it is
            skip = 0;
        } else {
            gathered.resize(0);
            while (part < count && gathered.size() < kRecordBytes) {
                const auto take = std::min<qsizetype>(qsizetype(parts[part].iov_len - skip), kRecordBytes - gathered.size());
                gathered.append(static_cast<const char *>(parts[part].iov_base) + skip, take);
                skip += std::size_t(take);
                if (skip == parts[part].iov_len) {
                    ++part;
                    skip = 0;
                }
            }
            from = gathered.constData();
            size = gathered.size();
        }
        const Transfer done = send(fd, from, size);
        if (done.failed)
            return sent > 0 ? Transfer{sent, false} : done;
        sent += done.bytes;
        if (done.bytes < size)
            break;
    }
    return {sent, false};
}

#include "Connection.h"

#include <openssl/err.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int kReadBuffer = 64 * 1024;

std::string tlsError(const char *what)
{
    char text[256] = "no detail";
    if (const unsigned long code = ERR_get_error())
        ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return std::string(what) + ": " + text;
}

void setStepTimeout(int fd, int ms)
{
    const timeval bound{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}

}  // namespace

ClientTls::ClientTls()
{
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
    // Read ahead into a 64 KiB buffer: the hub's records are small (a
    // message each, or a few), and without it every record costs two reads,
    // which would make the receivers, not the hub, the bottleneck.
    SSL_CTX_set_read_ahead(context_, 1);
    SSL_CTX_set_default_read_buffer_len(context_, kReadBuffer);
}

ClientTls::~ClientTls() { SSL_CTX_free(context_); }

sockaddr_in hubAddress(const std::string &host, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    return address;
}

Connection::Io Connection::readOnce(char *buffer, size_t capacity, size_t &n)
{
    if (!ssl) {
        const ssize_t got = recv(fd, buffer, capacity, MSG_DONTWAIT);
        if (got > 0) {
            n = size_t(got);
            return Io::Progress;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return Io::Blocked;
        return Io::Closed;
    }
    const int got = SSL_read(ssl, buffer, int(capacity));
    if (got > 0) {
        n = size_t(got);
        return Io::Progress;
    }
    switch (SSL_get_error(ssl, got)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return Io::Blocked;
    default:
        ERR_clear_error();
        return Io::Closed;
    }
}

Connection::Io Connection::write(const char *bytes, size_t n, size_t &done)
{
    done = 0;
    if (!ssl) {
        const ssize_t sent = send(fd, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            done = size_t(sent);
            return Io::Progress;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return Io::Blocked;
        return Io::Closed;
    }
    const int sent = SSL_write(ssl, bytes, int(n));
    if (sent > 0) {
        done = size_t(sent);
        return Io::Progress;
    }
    switch (SSL_get_error(ssl, sent)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return Io::Blocked;
    default:
        ERR_clear_error();
        return Io::Closed;
    }
}

void Connection::setNonBlocking()
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void Connection::drop()
{
    if (ssl) {
        // Marked as shut down, without sending anything: freed otherwise,
        // the library takes the session for a failed one and makes it
        // unresumable, and with it the one every --resume connection offers.
        SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        SSL_free(ssl);
    }
    ssl = nullptr;
    if (fd >= 0)
        close(fd);
    fd = -1;
}

Connection openConnection(const sockaddr_in &address, const ClientTls *tls, SSL_SESSION *session,
                          int stepTimeoutMs, std::string &error)
{
    Connection connection;
    connection.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection.fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return connection;
    }
    const int one = 1;
    setsockopt(connection.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const linger reset{1, 0};
    setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    setStepTimeout(connection.fd, stepTimeoutMs);
    if (connect(connection.fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        error = std::string("connect: ") + std::strerror(errno);
        connection.drop();
        return connection;
    }
    if (!tls)
        return connection;
    connection.ssl = SSL_new(tls->context());
    SSL_set_fd(connection.ssl, connection.fd);
    if (session)
        SSL_set_session(connection.ssl, session);
    if (SSL_connect(connection.ssl) != 1) {
        error = tlsError("TLS handshake");
        connection.drop();
    }
    return connection;
}

/*
 * Opens client connections to the hub and moves bytes over them, with one interface for plain TCP
 * and TLS. A connection has two phases. In the first, openConnection and, if wanted,
 * upgradeToWebSocket use blocking calls bounded by socket timeouts; in the second, after
 * setNonBlocking, readOnce and write report progress, blocked or closed. Which path a call takes
 * depends only on whether ssl is null. Failed TLS calls empty OpenSSL's per-thread error queue,
 * because an old entry there would distort the verdict on a later call.
 */
#include "Connection.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace {

constexpr int kReadBuffer = 64 * 1024;

std::string tlsError(const char *what)
{
    // This text stays when the queue is empty, as it can be when the peer just closes the socket.
    char text[256] = "no detail";
    if (const unsigned long code = ERR_get_error())
        ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return std::string(what) + ": " + text;
}

void setStepTimeout(int fd, int ms)
{
    // Split into whole seconds and microseconds: 5000 ms is {5, 0}, 1500 ms is {1, 500000}. The
    // bound holds for each system call, not for a whole exchange; on Linux the send timeout also
    // limits connect().
    const timeval bound{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}

constexpr size_t kResponseBound = 8192;  // an upgrade response's head, at most
// Joined to the key before hashing; client and server must use the same bytes or the accept values
// differ.
constexpr char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string base64(const unsigned char *bytes, size_t n)
{
    // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
    // writes. A 16-byte nonce needs 4 * 6 + 1 = 25, and the resize below cuts that to the 24
    // characters returned.
    std::string text(4 * ((n + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), bytes, int(n));
    text.resize(size_t(length));
    return text;
}

// What a server answers to `key` (RFC 6455 section 4.2.2).
std::string acceptFor(const std::string &key)
{
    const std::string keyed = key + kWebSocketGuid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(keyed.data(), keyed.size(), digest, &length, EVP_sha1(), nullptr) != 1)
        return {};
    return base64(digest, length);
}

// Blocking, bounded by the socket's timeouts.
bool sendAll(Connection &connection, const std::string &bytes)
{
    // A write may take only part of the bytes, so the loop goes on from the offset. A timeout ends
    // it with false, possibly with part of the request already sent.
    size_t offset = 0;
    while (offset < bytes.size()) {
        if (connection.ssl) {
            const int sent = SSL_write(connection.ssl, bytes.data() + offset, int(bytes.size() - offset));
            if (sent <= 0) {
                ERR_clear_error();
                return false;
            }
            offset += size_t(sent);
            continue;
        }
        // MSG_NOSIGNAL makes a closed peer an error return here instead of a SIGPIPE that would
        // end the process.
        const ssize_t sent = send(connection.fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        offset += size_t(sent);
    }
    return true;
}

// One byte, blocking, bounded by the socket's timeouts: the response's head
// is read no further than its end. A byte a call costs a system call each
// over plain TCP, at connect time only.
bool readByte(Connection &connection, char &byte)
{
    for (;;) {
        if (connection.ssl) {
            const int got = SSL_read(connection.ssl, &byte, 1);
            if (got == 1)
                return true;
            ERR_clear_error();
            return false;
        }
        const ssize_t got = recv(connection.fd, &byte, 1, 0);
        if (got == 1)
            return true;
        if (got < 0 && errno == EINTR)
            continue;
        return false;
    }
}

std::string lowered(std::string text)
{
    // The cast matters: tolower is undefined for a negative char, which a byte above 127 is where
    // char is signed.
    for (char &c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t");
    // Empty or all blanks: there is no last character to cut at.
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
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
    // The result is not looked at: parseBenchOptions has already refused a host that does not
    // parse.
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    return address;
}

namespace {

// What a recv() or send() did: bytes moved, would block, or the end.
Connection::Io plainOutcome(ssize_t result, size_t &n)
{
    if (result > 0) {
        n = size_t(result);
        return Connection::Io::Progress;
    }
    // An interrupted call counts as Blocked, so the caller simply tries again on its next round.
    if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return Connection::Io::Blocked;
    // Zero from recv is the peer's orderly end; any other error is treated as the end as well.
    return Connection::Io::Closed;
}

// The same for SSL_read() or SSL_write().
Connection::Io tlsOutcome(SSL *ssl, int result, size_t &n)
{
    if (result > 0) {
        n = size_t(result);
        return Connection::Io::Progress;
    }
    // Must directly follow the SSL call: it judges by the result, the SSL object and this thread's
    // error queue.
    switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        return Connection::Io::Blocked;
    default:
        ERR_clear_error();
        return Connection::Io::Closed;
    }
}

}  // namespace

Connection::Io Connection::readOnce(char *buffer, size_t capacity, size_t &n)
{
    // Plain reads are non-blocking by their flag. SSL_read has no such flag, so the TLS path
    // blocks unless setNonBlocking was called before.
    if (!ssl)
        return plainOutcome(recv(fd, buffer, capacity, MSG_DONTWAIT), n);
    return tlsOutcome(ssl, SSL_read(ssl, buffer, int(capacity)), n);
}

Connection::Io Connection::write(const char *bytes, size_t n, size_t &done)
{
    done = 0;
    if (!ssl)
        return plainOutcome(send(fd, bytes, n, MSG_DONTWAIT | MSG_NOSIGNAL), done);
    return tlsOutcome(ssl, SSL_write(ssl, bytes, int(n)), done);
}

void Connection::setNonBlocking()
{
    // Adds the flag to those already set instead of replacing them.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Leaves null and -1 behind, so a second call on the same object does nothing. Connection has no
// destructor and copies share one descriptor, so exactly one copy in a process should be dropped.
void Connection::drop()
{
    if (ssl) {
        // Marked as shut down, without sending anything: freed otherwise,
        // the library takes the session for a failed one and makes it
        // unresumable, and with it the one every --resume connection offers.
        SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        // Does not close the socket: SSL_set_fd leaves the descriptor with the caller, hence the
        // close below.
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
    // Small messages leave at once instead of being held back by Nagle's algorithm until earlier
    // ones are acknowledged.
    setsockopt(connection.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const linger reset{1, 0};
    setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    setStepTimeout(connection.fd, stepTimeoutMs);
    if (connect(connection.fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // The text is taken before drop(), whose close() may change errno.
        error = std::string("connect: ") + std::strerror(errno);
        connection.drop();
        return connection;
    }
    if (!tls)
        return connection;
    connection.ssl = SSL_new(tls->context());
    SSL_set_fd(connection.ssl, connection.fd);
    // Only an offer: the hub may decline it and do a full handshake, which succeeds here just the
    // same.
    if (session)
        SSL_set_session(connection.ssl, session);
    if (SSL_connect(connection.ssl) != 1) {
        error = tlsError("TLS handshake");
        connection.drop();
    }
    return connection;
}

bool upgradeToWebSocket(Connection &connection, const std::string &hostHeader, std::string &error)
{
    unsigned char nonce[16];
    if (RAND_bytes(nonce, sizeof nonce) != 1) {
        error = tlsError("random key");
        return false;
    }
    // A fresh key for each upgrade ties the response to this request, as the accept value is
    // computed from it.
    const std::string key = base64(nonce, sizeof nonce);
    const std::string request = "GET /ws HTTP/1.1\r\n"
                                "Host: " + hostHeader + "\r\n"
                                "Upgrade: websocket\r\n"
                                "Connection: Upgrade\r\n"
                                "Sec-WebSocket-Key: " + key + "\r\n"
                                "Sec-WebSocket-Version: 13\r\n"
                                "\r\n";
    if (!sendAll(connection, request)) {
        error = "the upgrade request could not be sent";
        return false;
    }
    std::string head;
    // Ends at the first blank line. The size test comes first because compare() needs four bytes
    // to look back at.
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        if (head.size() >= kResponseBound) {
            error = "the upgrade response's head is over " + std::to_string(kResponseBound) + " bytes";
            return false;
        }
        char byte = 0;
        if (!readByte(connection, byte)) {
            error = "the upgrade response stopped after " + std::to_string(head.size()) + " bytes";
            // Shows the first line of what did arrive, which often says more than the byte count.
            if (!head.empty())
                error += ": " + trimmed(head.substr(0, head.find('\r')));
            return false;
        }
        head.push_back(byte);
    }
    const std::string statusLine = head.substr(0, head.find("\r\n"));
    if (statusLine.rfind("HTTP/1.1 101", 0) != 0) {
        error = "upgrade refused: " + statusLine;
        return false;
    }
    std::string upgrade, accept;
    // Starts after the status line and its CRLF. The head ends in CRLF, so find() has a line end
    // to return for each line, and the closing blank line is skipped for want of a colon.
    for (size_t at = statusLine.size() + 2; at < head.size();) {
        const size_t end = head.find("\r\n", at);
        const std::string line = head.substr(at, end - at);
        at = end + 2;
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        // Header names and the upgrade token are compared in lower case, as HTTP ignores their
        // case. The accept value keeps its case, because base64 depends on it.
        const std::string name = lowered(trimmed(line.substr(0, colon)));
        if (name == "upgrade")
            upgrade = lowered(trimmed(line.substr(colon + 1)));
        else if (name == "sec-websocket-accept")
            accept = trimmed(line.substr(colon + 1));
    }
    if (upgrade != "websocket") {
        error = "the 101 response upgrades to \"" + upgrade + "\", not websocket";
        return false;
    }
    if (accept != acceptFor(key)) {
        error = "the 101 response's Sec-WebSocket-Accept \"" + accept + "\" does not answer the key";
        return false;
    }
    return true;
}

#include "Door.h"

#include "AcceptQueue.h"
#include "ClientSet.h"
#include "Clock.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>

namespace {

constexpr int kStepTimeoutMs = 5000;  // each connect, each handshake, each upgrade
constexpr int kAttempts = 3;          // per connection, before the run fails
constexpr size_t kResponseBound = 8192;  // an upgrade response's head, at most
constexpr char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string tlsError(const char *what)
{
    char text[256] = "no detail";
    if (const unsigned long code = ERR_get_error())
        ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return std::string(what) + ": " + text;
}

std::string base64(const unsigned char *bytes, size_t n)
{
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
    for (char &c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The HTTP upgrade to a WebSocket at /ws: sends the request, reads the
// response up to its blank line and not a byte further (what follows is
// frames), and checks that it is a 101 whose Sec-WebSocket-Accept answers
// the key sent.
bool upgrade(Connection &connection, const std::string &hostHeader, std::string &error)
{
    unsigned char nonce[16];
    if (RAND_bytes(nonce, sizeof nonce) != 1) {
        error = tlsError("random key");
        return false;
    }
    const std::string key = base64(nonce, sizeof nonce);
    const std::string request = "GET /ws HTTP/1.1\r\n"
                                "Host: " + hostHeader + "\r\n"
                                "Upgrade: websocket\r\n"
                                "Connection: Upgrade\r\n"
                                "Sec-WebSocket-Key: " + key + "\r\n"
                                "Sec-WebSocket-Version: 13\r\n"
                                "\r\n";
    if (!connection.writeAll(request.data(), request.size(), kStepTimeoutMs)) {
        error = "the upgrade request could not be sent";
        return false;
    }
    std::string head;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        if (head.size() >= kResponseBound) {
            error = "the upgrade response's head is over " + std::to_string(kResponseBound) + " bytes";
            return false;
        }
        char byte = 0;
        if (!readByte(connection, byte)) {
            error = "the upgrade response stopped after " + std::to_string(head.size()) + " bytes";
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
    std::string upgraded, accept;
    for (size_t at = statusLine.size() + 2; at < head.size();) {
        const size_t end = head.find("\r\n", at);
        const std::string line = head.substr(at, end - at);
        at = end + 2;
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = lowered(trimmed(line.substr(0, colon)));
        if (name == "upgrade")
            upgraded = lowered(trimmed(line.substr(colon + 1)));
        else if (name == "sec-websocket-accept")
            accept = trimmed(line.substr(colon + 1));
    }
    if (upgraded != "websocket") {
        error = "the 101 response upgrades to \"" + upgraded + "\", not websocket";
        return false;
    }
    if (accept != acceptFor(key)) {
        error = "the 101 response's Sec-WebSocket-Accept \"" + accept + "\" does not answer the key";
        return false;
    }
    connection.webSocket = true;
    return true;
}

void setStepTimeout(int fd, int ms)
{
    const timeval bound{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Through TLS or a WebSocket: one connection at a time, while the
// listener's accept queue has room (past it the kernel drops SYNs, or
// answers with cookies, which costs a 1 s retransmission or a connection
// the hub never sees).
std::vector<Connection> openEach(const Options &options, const Door &door, const std::vector<int> &ports,
                                 int64_t deadline, uint64_t &reconnects, std::string &error)
{
    std::vector<Connection> all;
    std::map<int, std::unique_ptr<AcceptQueue>> queues;  // by port
    const auto fail = [&](std::string why) {
        for (Connection &connection : all)
            connection.drop();
        error = std::move(why);
        return std::vector<Connection>{};
    };
    for (size_t i = 0; i < ports.size(); ++i) {
        std::unique_ptr<AcceptQueue> &known = queues[ports[i]];
        if (!known)
            known = std::make_unique<AcceptQueue>(options.host, ports[i]);
        AcceptQueue &queue = *known;
        Connection connection;
        std::string why;
        for (int attempt = 0; attempt < kAttempts && connection.fd < 0; ++attempt) {
            uint32_t queued = 0, limit = 0;
            while (queue.read(queued, limit) && queued + 1 >= std::max<uint32_t>(limit, 2)) {
                if (nowNs() > deadline)
                    return fail("the hub's accept queue stayed full");
                usleep(200);
            }
            if (attempt) {
                ++reconnects;
                usleep(50 * 1000);
            }
            if (nowNs() > deadline)
                return fail("set-up timed out after " + std::to_string(i) + " connections");
            connection = door.dial(ports[i], kStepTimeoutMs, why);
            if (connection.fd >= 0 && !door.enter(connection, nullptr, why))
                connection.drop();
        }
        if (connection.fd < 0)
            return fail("connection " + std::to_string(i) + ": " + why);
        setNonBlocking(connection.fd);
        all.push_back(connection);
    }
    return all;
}

}  // namespace

Door::Door(const Options &options) : options_(options), webSocket_(options.webSocket)
{
    if (options.tls)
        tls_ = std::make_unique<ClientTls>();
}

std::string Door::wire(const std::string &bytes) const
{
    // Any mask will do: the hub unmasks whatever it is. One serves every
    // frame, so that each message is framed once.
    static constexpr uint8_t kMask[4] = {0x5a, 0xc3, 0x17, 0x8e};
    return webSocket_ ? websocket::clientFrame(bytes, kMask) : bytes;
}

Connection Door::dial(int port, int stepMs, std::string &error) const
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, options_.host.c_str(), &address.sin_addr);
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
    setStepTimeout(connection.fd, stepMs);
    if (connect(connection.fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        error = std::string("connect: ") + std::strerror(errno);
        connection.drop();
    }
    return connection;
}

bool Door::enter(Connection &connection, SSL_SESSION *session, std::string &error) const
{
    if (tls_) {
        connection.ssl = SSL_new(tls_->context());
        SSL_set_fd(connection.ssl, connection.fd);
        if (session)
            SSL_set_session(connection.ssl, session);
        if (SSL_connect(connection.ssl) != 1) {
            error = tlsError("TLS handshake");
            return false;
        }
    }
    if (!webSocket_)
        return true;
    return upgrade(connection, options_.host + ":" + std::to_string(options_.port), error);
}

std::vector<Connection> openAll(const Options &options, const Door &door, const std::vector<int> &ports,
                                int64_t deadline, uint64_t &reconnects, std::string &error)
{
    if (!door.plain())
        return openEach(options, door, ports, deadline, reconnects, error);
    std::vector<Connection> all;
    for (int fd : connectAll(options, ports, deadline, reconnects))
        all.push_back(Connection::plain(fd));
    if (all.empty())
        error = "connect_timeout";
    return all;
}

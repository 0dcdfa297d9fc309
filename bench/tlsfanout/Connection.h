#pragma once

// One client connection to the hub, plain TCP or TLS, optionally upgraded
// to a WebSocket, and the client side's TLS context. Connections are opened blocking, each step bounded by socket
// timeouts; a fan-out uses them non-blocking once open.
//
// An SSL object survives fork(): each process goes on using only the
// connections it owns, so no TLS state is ever shared between processes.

#include <openssl/ssl.h>

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The hub's certificate is not verified: the benchmark measures the hub's
// cost, and its throwaway certificate chains to nothing.
class ClientTls {
public:
    ClientTls();
    ~ClientTls();
    ClientTls(const ClientTls &) = delete;
    ClientTls &operator=(const ClientTls &) = delete;

    SSL_CTX *context() const { return context_; }

private:
    SSL_CTX *context_ = nullptr;
};

// Where the hub listens.
sockaddr_in hubAddress(const std::string &host, int port);

struct Connection {
    int fd = -1;
    SSL *ssl = nullptr;  // null: plain TCP

    enum class Io { Progress, Blocked, Closed };

    // Reads whatever has arrived into `buffer` until the socket would block.
    // `onBytes(bytes, n)` sees every piece read.
    template <typename OnBytes> Io drain(char *buffer, size_t capacity, OnBytes onBytes);
    // One read, non-blocking: n > 0 bytes, or Blocked, or Closed.
    Io readOnce(char *buffer, size_t capacity, size_t &n);
    // Writes bytes[0, n), non-blocking: `done` bytes have left (always 0 or n
    // with TLS, whose write must be repeated with the same arguments).
    Io write(const char *bytes, size_t n, size_t &done);
    void setNonBlocking();
    // Frees the SSL object, without a close_notify, and closes this
    // process's descriptor. If it was the socket's last, the connection is
    // reset (SO_LINGER 0, set when it was opened): thousands of connections
    // a run must not sit in TIME_WAIT.
    void drop();
};

// Opens a connection, TLS if `tls` is given, resuming `session` if given.
// Blocking, each step bounded by `stepTimeoutMs`; on failure returns a
// connection with fd -1 and says why in `error`.
Connection openConnection(const sockaddr_in &address, const ClientTls *tls, SSL_SESSION *session,
                          int stepTimeoutMs, std::string &error);

// The HTTP upgrade to a WebSocket at /ws, on a connection that is still
// blocking (each step bounded by its socket timeouts): sends the request,
// reads the response up to its blank line and not a byte further (what
// follows is frames), and checks that it is a 101 whose Sec-WebSocket-Accept
// answers the key sent. Otherwise false, and why in `error`.
bool upgradeToWebSocket(Connection &connection, const std::string &hostHeader, std::string &error);

template <typename OnBytes> Connection::Io Connection::drain(char *buffer, size_t capacity, OnBytes onBytes)
{
    for (;;) {
        size_t n = 0;
        const Io io = readOnce(buffer, capacity, n);
        if (io != Io::Progress)
            return io;
        onBytes(buffer, n);
    }
}

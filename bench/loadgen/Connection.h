#pragma once

// One client connection to the hub through any of its doors: plain TCP,
// TLS, or a WebSocket over either. Whatever the door, a read gives the
// bytes the hub relayed (a WebSocket's payload, its frame headers taken
// out) and a write takes bytes for the wire, so the roles above never ask
// which door they are on.
//
// An SSL object survives fork(): each process goes on using only the
// connections it owns, so no TLS state is ever shared between processes.

#include "WebSocket.h"

#include <openssl/ssl.h>

#include <cstddef>
#include <string>

// The client side's TLS. The hub's certificate is not verified: the
// benchmark measures the hub's cost, and its throwaway certificate chains
// to nothing.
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

struct Connection {
    enum class Io { Progress, Blocked, Closed };

    int fd = -1;
    SSL *ssl = nullptr;     // null: no TLS
    bool webSocket = false;
    websocket::FrameReader frames{};
    std::string refused;    // why a frame was refused (the connection then reads as Closed)

    // A TCP socket as it is, no TLS, no WebSocket.
    static Connection plain(int fd)
    {
        Connection connection;
        connection.fd = fd;
        return connection;
    }

    // One read, non-blocking, of what the hub relayed: n > 0 bytes into
    // buffer[0, n), or Blocked, or Closed. Over TLS it takes every record
    // already at hand, up to `capacity`; over a WebSocket the payload is
    // gathered in place, and a read that brought only frame headers is
    // Progress with n == 0.
    Io read(unsigned char *buffer, size_t capacity, size_t &n);
    // Bytes that TLS holds and the socket will not signal: read again.
    bool buffered() const { return ssl && SSL_has_pending(ssl); }
    // Writes bytes[0, n) as far as the socket takes them, non-blocking:
    // `done` bytes went (part of a TLS record counts once the record has
    // gone; a write that blocked is repeated with the same bytes).
    Io write(const char *bytes, size_t n, size_t &done);
    // All of bytes[0, n), waiting for the socket up to `ms`; false on an
    // error or past it. For set-up traffic, never the measured stream.
    bool writeAll(const char *bytes, size_t n, int ms);
    // Frees the SSL object without a close_notify, and closes this
    // process's descriptor. If it was the socket's last, the connection is
    // reset (SO_LINGER 0, set when it was opened): thousands of connections
    // a run must not sit in TIME_WAIT.
    void drop();
};

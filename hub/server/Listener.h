#pragma once

#include "SocketDescriptor.h"

#include <QString>

#include <sys/socket.h>

// A listening TCP socket over IPv4 or IPv6 as the address is written,
// non-blocking, SO_REUSEADDR, with the system's largest listen queue. The
// IPv6 any address (::) takes IPv4 peers too, as ::ffff:a.b.c.d; an
// IPv4-mapped address is that IPv4 address; any other IPv6 address takes
// IPv6 peers only. Raises ESocketError; on failure the socket is closed.
SocketDescriptor openListener(const QString &address, quint16 port);

// The address a socket is bound to; all zero when the kernel cannot say.
sockaddr_storage boundAddress(int fd);
// The system's text form (inet_ntop): dotted decimal, or IPv6 such as "::".
QString addressText(const sockaddr_storage &address);
quint16 portOf(const sockaddr_storage &address);

// Sets what an accepted client's socket needs: no Nagle delay, and the
// keepalive and user timeout that find a peer gone without a FIN or reset.
// False when the kernel refused one of them.
bool tuneAccepted(int fd);

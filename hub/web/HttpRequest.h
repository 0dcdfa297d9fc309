#pragma once

#include <QByteArray>
#include <QByteArrayView>

// The HTTP/1.1 request in front of a page or a WebSocket, read strictly:
// a request line and header fields ending in an empty line, CR LF only, at
// most kMaxBytes in all; no body, no folded lines, one Host that names a
// host (WebHosts.h) and is required from HTTP/1.1 on. Anything else
// is refused with the status that says why.
struct HttpRequest {
    static constexpr qsizetype kMaxBytes = 8192;

    enum class Kind {
        Incomplete, // more bytes may make it whole
        Resource,   // GET of `path` (the page or its parts, or a 404)
        Upgrade,    // GET /ws asking for a WebSocket, version 13, with a valid key
        Refused,    // answered with `status` and closed
    };
    Kind kind = Kind::Incomplete;
    QByteArray path;   // without the query
    QByteArray query;  // after the '?', if any
    QByteArray protocols; // Sec-WebSocket-Protocol, its fields joined by commas
    QByteArray key;    // Sec-WebSocket-Key, for the accept value
    QByteArray origin; // Origin as sent; empty when none was
    QByteArray host;   // as sent; empty when none was (HTTP/1.0)
    int status = 0;
    // Bytes after the empty line: a WebSocket's first frames.
    qsizetype headerBytes = 0;
};

// Reads what has arrived so far.
HttpRequest parseHttpRequest(QByteArrayView received);

/*
 * Builds whole HTTP/1.1 answers as byte arrays, keeping no state between calls. resource(),
 * plain() and error() choose the fields particular to them and leave the status line, the length
 * and the closing fields to response(). upgrade() writes its 101 itself, because that connection
 * stays open and carries no body.
 */
#include "HttpResponse.h"

#include <QCryptographicHash>

namespace {

// Scripts, styles and images from the hub itself, the WebSocket back to it
// ('self' covers ws: and wss: of the same host and port), nothing else, and
// never inside another site's frame.
constexpr char kPolicy[] = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                           "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// error() makes its body from this text too, so a status without a case here reads "Error" in both
// places.
QByteArrayView reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 421: return "Misdirected Request";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
    }
}

// `fields` is empty or whole lines, each ending in CR LF: it is spliced in as it stands, and
// without that ending the next field would run into it.
QByteArray response(int status, QByteArrayView contentType, QByteArrayView body, QByteArrayView fields)
{
    QByteArray text = "HTTP/1.1 " + QByteArray::number(status) + ' ';
    text.append(reason(status)).append("\r\nContent-Type: ").append(contentType);
    text.append("\r\nContent-Length: ").append(QByteArray::number(body.size())).append("\r\n").append(fields);
    text.append("X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n").append(body);
    return text;
}

} // namespace

namespace HttpResponse {

QByteArray resource(QByteArrayView contentType, QByteArrayView body)
{
    return response(200, contentType, body,
                    QByteArray("Content-Security-Policy: ") + kPolicy
                        + "\r\nReferrer-Policy: no-referrer\r\nCache-Control: no-cache\r\n");
}

QByteArray plain(QByteArrayView contentType, QByteArrayView body)
{
    return response(200, contentType, body, "Cache-Control: no-store\r\n");
}

QByteArray error(int status)
{
    QByteArrayView fields;
    if (status == 405)
        fields = "Allow: GET\r\n";
    else if (status == 426)
        fields = "Sec-WebSocket-Version: 13\r\n";
    // For 404 the body is "not found" and a line feed, so Content-Length is 10.
    return response(status, "text/plain; charset=utf-8", reason(status).toByteArray().toLower() + '\n', fields);
}

QByteArray upgrade(QByteArrayView key, QByteArrayView protocol)
{
    static constexpr QByteArrayView kGuid("258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    // RFC 6455's proof: SHA-1 over the key as sent, still in Base64, then the GUID. The 20 digest
    // bytes become 28 characters.
    const QByteArray accept =
        QCryptographicHash::hash(key.toByteArray() + kGuid.toByteArray(), QCryptographicHash::Sha1).toBase64();
    // The last CR LF is the empty line; WebSocket frames follow directly.
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
        + accept + "\r\n"
        + (protocol.isEmpty() ? QByteArray() : "Sec-WebSocket-Protocol: " + protocol.toByteArray() + "\r\n") + "\r\n";
}

} // namespace HttpResponse

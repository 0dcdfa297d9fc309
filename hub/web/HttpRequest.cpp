/*
 * Parses the head of one HTTP request from the bytes received so far and sorts it into four
 * outcomes: not complete yet, refused with a status, a plain resource, or a WebSocket upgrade on
 * "/ws". Nothing is kept between calls, so a caller with an incomplete head passes the whole
 * buffer again once more has arrived. Checks run from framing to request line to headers to method
 * to upgrade, and the first to fail decides the status. The small helpers hold the character
 * rules, and the parser applies them before it stores a value.
 */
#include "HttpRequest.h"

#include "WebHosts.h"

#include <QList>

#include <algorithm>

namespace {

bool isTokenChar(char c)
{
    static constexpr QByteArrayView kMarks("!#$%&'*+-.^_`|~");
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || kMarks.contains(c);
}

bool isToken(QByteArrayView text)
{
    return !text.isEmpty() && std::ranges::all_of(text, isTokenChar);
}

// Visible ASCII, and spaces or tabs inside: a field value as RFC 9110 has it
// (obsolete bytes above 0x7f refused: no header we read needs them).
bool isFieldValue(QByteArrayView text)
{
    return std::ranges::all_of(text, [](char c) { return (c >= 0x21 && c <= 0x7e) || c == ' ' || c == '\t'; });
}

bool isTarget(QByteArrayView text)
{
    return text.startsWith('/') && std::ranges::all_of(text, [](char c) { return c >= 0x21 && c <= 0x7e; });
}

// Whether a comma-separated list of tokens holds `wanted`, in any case.
bool listHolds(QByteArrayView list, QByteArrayView wanted)
{
    // The list made by split() lives for the whole loop and its items own their bytes, so the
    // views taken of them stay valid.
    for (QByteArrayView item : QByteArray(list.toByteArray()).split(',')) {
        if (item.trimmed().compare(wanted, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool isWebSocketKey(QByteArrayView key)
{
    // Sixteen bytes make 24 base64 characters, the last two being padding, so both the text's
    // length and the decoded length are checked.
    const auto decoded = QByteArray::fromBase64Encoding(key.toByteArray(), QByteArray::AbortOnBase64DecodingErrors);
    return key.size() == 24 && decoded && decoded.decoded.size() == 16;
}

HttpRequest refused(int status)
{
    HttpRequest request;
    request.kind = HttpRequest::Kind::Refused;
    request.status = status;
    return request;
}

} // namespace

HttpRequest parseHttpRequest(QByteArrayView received)
{
    const qsizetype end = received.indexOf(QByteArrayView("\r\n\r\n"));
    // The limit counts the blank line too: a head whose end + 4 equals kMaxBytes still passes.
    // With no blank line in sight, a buffer already at the limit can no longer hold a head that
    // fits, so it is refused rather than waited on.
    if (end < 0 || end + 4 > HttpRequest::kMaxBytes) {
        if (received.size() >= HttpRequest::kMaxBytes || (end >= 0 && end + 4 > HttpRequest::kMaxBytes))
            return refused(431);
        return {};
    }
    const QList<QByteArray> lines = received.first(end).toByteArray().split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // Every line but the last ends in CR LF; a bare LF or CR is refused.
        const QByteArray &line = lines[i];
        const bool last = i + 1 == lines.size();
        // The endsWith test comes first, so an empty line that is not the last is refused before
        // first() could be given a length of -1.
        if ((!last && !line.endsWith('\r')) || line.first(line.size() - (last ? 0 : 1)).contains('\r'))
            return refused(400);
    }
    const QList<QByteArray> requestLine = lines[0].chopped(lines.size() > 1 ? 1 : 0).split(' ');
    // Two spaces in a row give an empty fourth part, so they fail the count.
    if (requestLine.size() != 3 || !isToken(requestLine[0]) || !isTarget(requestLine[1]))
        return refused(400);
    const QByteArray &version = requestLine[2];
    if (!version.startsWith("HTTP/"))
        return refused(400);
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return refused(505);

    HttpRequest request;
    int hosts = 0;
    QByteArray upgrade, connection, webSocketVersion;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].chopped(i + 1 < lines.size() ? 1 : 0);
        const qsizetype colon = line.indexOf(':');
        // No folded lines, no space before the colon: the name is a token.
        if (colon <= 0 || !isToken(QByteArrayView(line).first(colon)))
            return refused(400);
        const QByteArray name = line.first(colon).toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (!isFieldValue(value))
            return refused(400);
        if (name == "host") {
            ++hosts;
            request.host = value;
            if (!parseHostField(value))
                return refused(400);
        } else if (name == "content-length" ? value != "0" : name == "transfer-encoding") {
            // Only a Content-Length of exactly "0" gets past; "00" does not.
            return refused(400); // a GET carries no body, and none is read
        } else if (name == "upgrade") {
            upgrade = value;
        } else if (name == "connection") {
            // Repeated Connection lines add up: "keep-alive" then "Upgrade" gives
            // ",keep-alive,Upgrade", whose empty first item matches nothing in listHolds.
            connection += ',' + value;
        } else if (name == "sec-websocket-key") {
            request.key = value;
        } else if (name == "sec-websocket-version") {
            webSocketVersion = value;
        } else if (name == "sec-websocket-protocol") {
            request.protocols += (request.protocols.isEmpty() ? "" : ",") + value;
        } else if (name == "origin") {
            request.origin = value;
        }
    }
    if (hosts > 1 || (hosts == 0 && version == "HTTP/1.1"))
        return refused(400);
    // Tested after the headers, so a malformed POST gets 400 and a well-formed one 405.
    if (requestLine[0] != "GET")
        return refused(405);
    const QByteArray &target = requestLine[1];
    const qsizetype query = target.indexOf('?');
    // "/ws?a=1" gives the path "/ws" and the query "a=1", so a query does not keep a request from
    // being an upgrade.
    request.path = query < 0 ? target : target.first(query);
    if (query >= 0)
        request.query = target.sliced(query + 1);
    request.headerBytes = end + 4;
    if (request.path != "/ws") {
        request.kind = HttpRequest::Kind::Resource;
        return request;
    }
    if (version != "HTTP/1.1" || !listHolds(upgrade, "websocket") || !listHolds(connection, "upgrade"))
        return refused(426);
    if (webSocketVersion != "13")
        return refused(426);
    if (!isWebSocketKey(request.key))
        return refused(400);
    request.kind = HttpRequest::Kind::Upgrade;
    return request;
}

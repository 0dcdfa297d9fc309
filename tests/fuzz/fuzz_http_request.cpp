// The HTTP request in front of the web door, read from arbitrary bytes: what
// a browser, a probe or an attacker sends before any upgrade.
//
// Checked for every input: a request is taken whole or not at all (it ends
// at the first empty line, within the limit, and bytes after it change
// nothing); what is still incomplete stays so for every shorter prefix; a
// refusal carries an error status that has an answer; what is taken names a
// path and, for an upgrade, a key that the accept value can be made from.

#include "FuzzCheck.h"
#include "HttpRequest.h"
#include "HttpResponse.h"

#include <QByteArrayView>

#include <algorithm>
#include <cstdint>

namespace {

bool visible(QByteArrayView text)
{
    return std::ranges::all_of(text, [](char c) { return c >= 0x21 && c <= 0x7e; });
}

bool sameRequest(const HttpRequest &a, const HttpRequest &b)
{
    return a.kind == b.kind && a.status == b.status && a.path == b.path && a.key == b.key && a.origin == b.origin
        && a.host == b.host && a.headerBytes == b.headerBytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView received(reinterpret_cast<const char *>(data), qsizetype(size));
    const HttpRequest request = parseHttpRequest(received);
    const qsizetype end = received.indexOf(QByteArrayView("\r\n\r\n"));
    const bool whole = end >= 0 && end + 4 <= HttpRequest::kMaxBytes;

    switch (request.kind) {
    case HttpRequest::Kind::Incomplete:
        check(end < 0 && received.size() < HttpRequest::kMaxBytes,
              "a request is incomplete only while it has no end and is under the limit");
        break;
    case HttpRequest::Kind::Refused: {
        check(request.status >= 400 && request.status <= 599, "a refusal carries an error status");
        const QByteArray answer = HttpResponse::error(request.status);
        check(answer.startsWith("HTTP/1.1 " + QByteArray::number(request.status) + ' ') && answer.contains("\r\n\r\n"),
              "a refusal has a whole answer with its status");
        break;
    }
    case HttpRequest::Kind::Resource:
    case HttpRequest::Kind::Upgrade:
        check(whole && request.headerBytes == end + 4, "a request taken ends at its first empty line");
        check(request.path.startsWith('/') && !request.path.contains('?') && visible(request.path),
              "a request taken names a path without its query");
        if (request.kind == HttpRequest::Kind::Upgrade) {
            check(request.path == "/ws", "only /ws is upgraded");
            check(request.key.size() == 24
                      && QByteArray::fromBase64(request.key).size() == 16,
                  "an upgrade's key is 16 bytes in base64");
            check(HttpResponse::upgrade(request.key).startsWith("HTTP/1.1 101 "), "an upgrade is answered with 101");
        }
        break;
    }

    if (whole) {
        // What follows the request (a WebSocket's first frames) is not read
        // as part of it.
        const QByteArray followed = received.toByteArray() + "\x81\x85\r\n\r\nGET / HTTP/1.1\r\n\r\n";
        check(sameRequest(parseHttpRequest(followed), request), "bytes after the request change nothing");
    }
    // A request not yet whole is incomplete at every earlier cut: one read
    // may end anywhere. A few cuts, chosen by the input, stand for all.
    const qsizetype before = whole ? end + 3 : std::min(received.size(), HttpRequest::kMaxBytes - 1);
    for (const qsizetype cut : {before, before / 2, qsizetype(size % std::size_t(before + 1)), qsizetype(1)}) {
        if (cut > before || cut < 0)
            continue;
        check(parseHttpRequest(received.first(cut)).kind == HttpRequest::Kind::Incomplete,
              "a prefix of a request that has not ended is incomplete");
    }
    return 0;
}

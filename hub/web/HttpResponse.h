#pragma once

#include <QByteArray>
#include <QByteArrayView>

// What the web endpoint answers, whole: a status line, its fields, and a
// body that ends the connection (Connection: close). Nothing here is taken
// from the request but the WebSocket key.
namespace HttpResponse {

// The page's parts with the policy that lets them reach only the hub.
QByteArray resource(QByteArrayView contentType, QByteArrayView body);
// Anything else that is whole: no policy, no caching.
QByteArray plain(QByteArrayView contentType, QByteArrayView body);
// A short error, its reason as the body.
QByteArray error(int status);
// 101 Switching Protocols for a valid Sec-WebSocket-Key, with the
// subprotocol agreed, if any.
QByteArray upgrade(QByteArrayView key, QByteArrayView protocol = {});

} // namespace HttpResponse

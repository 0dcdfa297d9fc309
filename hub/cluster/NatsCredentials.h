#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

// A NATS credentials file, as nsc writes it: two blocks, each its one line
// between a "-----BEGIN ...-----" line and an "------END ...------" line;
// the first holds the user's JWT (three base64url parts joined by dots),
// the second the user's nkey seed (58 base32 letters, "SU" first, the last
// two bytes a CRC-16 of the rest). The NATS library takes the blocks in
// that order whatever their labels say, so they are checked in that order.
//
// A credentials file holds a JWT and a seed, a few KiB: more than this is
// no such file, and is not read whole.
inline constexpr qsizetype kLargestCredentials = 64 * 1024;

// What is wrong with `text` as one, in words that end "...: TEXT"; nothing
// when it is one. The JWT's signature is the server's to judge.
std::optional<QByteArray> credentialsFault(QByteArrayView text);

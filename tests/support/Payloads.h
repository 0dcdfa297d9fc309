#pragma once

// What test clients send, and how a history reply of it looks.

#include "Relay.h"

#include <QByteArray>

// Bytes of every value but '%': any byte may begin a chunk, because a chunk
// is whatever one read yields, and a chunk that begins with '%' is a
// history request, not a message. Neighbouring bytes differ by 131 or 148,
// never by LF - CR, so a payload holds no CR LF: however long, it is one
// line of the log.
inline QByteArray payload(qsizetype size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        const char byte = char((i * 131 + seed * 7919 + (i >> 8) * 17) & 0xff);
        bytes[i] = byte == kHistoryRequest ? char(byte + 1) : byte;
    }
    return bytes;
}

// Senders that share a stream each send only the byte values v with
// v % senders == their index, so that what each of them sent can be picked
// out of the stream a watcher received.
inline bool isSendersByte(char byte, int sender, int senders)
{
    return quint8(byte) % senders == sender;
}

// A payload of one sender's bytes: each byte of payload(size, seed) moved to
// the sender's value among the `senders` values around it, never '%'.
inline QByteArray senderPayload(qsizetype size, int sender, int senders, int seed)
{
    QByteArray bytes = payload(size, seed);
    for (char &byte : bytes) {
        int value = quint8(byte) - quint8(byte) % senders + sender;
        if (value > 0xff)
            value -= senders;
        if (value == kHistoryRequest)
            value += senders;
        byte = char(value);
    }
    return bytes;
}

// What one sender sent, picked out of the stream a watcher received.
inline QByteArray senderShare(QByteArrayView stream, int sender, int senders)
{
    QByteArray share;
    share.reserve(stream.size() / senders + 1);
    for (const char byte : stream) {
        if (isSendersByte(byte, sender, senders))
            share.append(byte);
    }
    return share;
}

// True when `reply` is a whole history reply of a log made of `text` alone,
// relayed as one or more chunks: the marker, then text's pieces, each
// followed by CR LF. `text` must hold no CR LF of its own.
inline bool isHistoryOf(const QByteArray &reply, QByteArrayView text)
{
    return reply.startsWith(kHistoryMarker) && reply.endsWith("\r\n")
        && QByteArray(reply).replace("\r\n", "") == kHistoryMarker + text.toByteArray();
}

#pragma once

#include <QByteArray>

class MessageLog;
class TServerWinSocket;

// The hub protocol. A client's chunk is whatever one read yields; it has no
// framing. A chunk whose first byte is '%' asks for the history: every
// connection receives the marker followed by the whole log, and the request
// itself is neither logged nor relayed. Any other chunk is appended to the
// log as a line and sent, byte for byte, to every connection in list order,
// the sender included. The log is emptied as soon as it holds more than
// kMaxLogLines lines; the chunk that made it so goes with the rest.
inline constexpr char kHistoryMarker[] = "00000000000000@";
inline constexpr char kHistoryRequest = '%';
inline constexpr qsizetype kMaxLogLines = 200;

// A failed send to one connection is swallowed; the others are still served.
void relayChunk(const QByteArray &chunk, MessageLog &log, TServerWinSocket &server);

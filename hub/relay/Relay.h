#pragma once

#include <QByteArray>

#include <concepts>
#include <cstddef>
#include <exception>
#include <vector>

class MessageLog;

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

// What the relay needs of a list of connections: TServerWinSocket's count
// and entries, each of which takes a send. A template parameter rather than
// an interface, so that the relay's loop calls the sockets directly; tests
// pass a list of their own.
template <typename List>
concept ConnectionList = requires(List &list, int index, const QByteArray &data) {
    { list.ActiveConnections() } -> std::convertible_to<int>;
    list.Connections(index).SendText(data);
};

// The log's part of the protocol: the chunk appended (and the log emptied
// past its bound), or, for a history request, the reply formed. Returns what
// every connection is to be sent; nothing for an empty chunk.
QByteArray logChunk(const QByteArray &chunk, MessageLog &log);

namespace relay_detail {

// A list that serves its connections itself (the hub's, a pass's worth in
// one send to each) takes `data` to send in list order, and says so.
template <typename List>
bool handOver(List &connections, const QByteArray &data)
{
    if constexpr (requires { connections.deliver(data); }) {
        connections.deliver(data);
        return true;
    } else {
        return false;
    }
}

// `send` for each of the first `count` connections, in list order. A failed
// send to one connection concerns that connection alone: a send reports its
// failure (a reset peer) as its result, which the relay has no use for, and
// anything a send raises (no memory for its queue) is swallowed; the others
// are still served.
template <ConnectionList List, typename Send>
void sendToEach(List &connections, int count, const Send &send)
{
    for (int i = 0; i < count; ++i) {
        try {
            send(connections.Connections(i));
        } catch (const std::exception &) {
            // That connection is closed by now and released later.
        }
    }
}

} // namespace relay_detail

// Sends what logChunk() made to every connection in list order. Returns
// what the hub sent: the bytes for one connection times the connections
// (what the pacing charges the sender).
template <ConnectionList List>
std::size_t sendToAll(const QByteArray &data, List &connections)
{
    if (data.isEmpty())
        return 0;
    // The connection count is taken once: within one call the list cannot
    // change, as accepts and releases are handled by later events on the
    // same thread. One shared buffer goes to every connection; queues copy
    // the handle, not the bytes.
    const int count = connections.ActiveConnections();
    if (!relay_detail::handOver(connections, data))
        relay_detail::sendToEach(connections, count, [&](auto &connection) { (void)connection.SendText(data); });
    return std::size_t(data.size()) * std::size_t(count);
}

// sendToAll() for several in a row: each connection is given them together,
// so that a byte stream takes one send for them all, not one each.
template <ConnectionList List>
    requires requires(List &list, const std::vector<QByteArray> &chunks) { list.Connections(0).SendTexts(chunks); }
void sendEachToAll(const std::vector<QByteArray> &chunks, List &connections)
{
    if (chunks.empty())
        return;
    if (relay_detail::handOver(connections, chunks.front())) {
        for (auto chunk = chunks.begin() + 1; chunk != chunks.end(); ++chunk)
            (void)relay_detail::handOver(connections, *chunk);
        return;
    }
    relay_detail::sendToEach(connections, connections.ActiveConnections(),
                             [&](auto &connection) { (void)connection.SendTexts(chunks); });
}

// logChunk() then sendToAll(): the relay of a chunk a client sent.
template <ConnectionList List>
std::size_t relayChunk(const QByteArray &chunk, MessageLog &log, List &connections)
{
    return sendToAll(logChunk(chunk, log), connections);
}

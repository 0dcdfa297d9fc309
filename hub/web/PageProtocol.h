#pragma once

#include "PageHistory.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// The page's WebSocket subprotocol, "trelvana.v1", asked for with
// Sec-WebSocket-Protocol. A client that does not ask gets the plain one:
// each relayed chunk is one message, nothing added.
//
// In trelvana.v1 every message the hub sends starts with an ASCII line:
//
//   <position> LF <chunk>   a relayed chunk (history replies included) at
//                           its position, in decimal; text when the chunk
//                           is UTF-8, binary otherwise
//   epoch <epoch> <position>
//                           first, once: the room's epoch (a token of
//                           letters, digits, '-' and '_') and the position
//                           after which the chunks that follow come
//   missed [<count>]        what the page asked for is no longer held (a
//                           new epoch, or older than the history): chunks
//                           may have been missed, <count> of them when it
//                           is known; what follows goes on from there
//
// A chunk message starts with a digit, the hub's own words with a letter.
// The page says where it was in the upgrade's query:
//
//   GET /ws?epoch=<epoch>&after=<position>
//
// and is sent, before anything live, every chunk after that position the
// history holds, then live: no chunk twice, none skipped without a missed
// line. Without the query it is sent what was relayed since it joined.
namespace PageProtocol {

inline constexpr char kName[] = "trelvana.v1";
// The most one page is replayed, in chunk bytes: half a client's queue cap,
// so that the replay and what goes live beside it fit, and a page far
// behind is not cut for its replay, to come back for it again. Past it the
// oldest are left out, and said missed.
inline constexpr std::size_t kMaxReplayBytes = std::size_t(16) << 20;

using Resume = ResumePoint;

// Whether a Sec-WebSocket-Protocol value (a comma-separated list) offers ours.
bool offered(QByteArrayView protocols);
// Where a page says it was, from the request target's query; nothing when
// it says nothing, or nothing well formed.
std::optional<Resume> resumeOf(QByteArrayView query);

// The line in front of a chunk at `position`.
QByteArray chunkLine(std::uint64_t position);

// What a page is sent first: the hub's words, then the chunks, in order;
// live chunks up to `covered` are in it already.
struct Opening {
    std::vector<QByteArray> words;
    std::vector<PageHistory::Entry> chunks;
    std::uint64_t covered = 0;
};
// `snapshot`: the history after where the page asks to start (`resume`, or
// `joinedAfter`, the room's head when it joined, for a page that says
// nothing); `held`: what was delivered to it before it could be sent.
Opening openingFor(const std::optional<Resume> &resume, std::uint64_t joinedAfter,
                   const PageHistory::Snapshot &snapshot, std::vector<PageHistory::Entry> held);
// Where a snapshot for openingFor() is to start.
std::uint64_t startOf(const std::optional<Resume> &resume, std::uint64_t joinedAfter, QByteArrayView epoch);

} // namespace PageProtocol

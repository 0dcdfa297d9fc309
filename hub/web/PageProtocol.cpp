#include "PageProtocol.h"

#include <QList>

#include <algorithm>
#include <iterator>

namespace PageProtocol {

namespace {

bool isEpochToken(QByteArrayView token)
{
    return !token.isEmpty() && token.size() <= 64 && std::ranges::all_of(token, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    });
}

std::optional<std::uint64_t> decimal(QByteArrayView digits)
{
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    if (digits.isEmpty() || digits.size() > 19 || !std::ranges::all_of(digits, isDigit))
        return std::nullopt;
    return digits.toULongLong();
}

} // namespace

bool offered(QByteArrayView protocols)
{
    for (const QByteArrayView item : protocols.toByteArray().split(','))
        if (item.trimmed() == kName)
            return true;
    return false;
}

std::optional<Resume> resumeOf(QByteArrayView query)
{
    std::optional<QByteArray> epoch;
    std::optional<std::uint64_t> after;
    for (const QByteArray &pair : query.toByteArray().split('&')) {
        const qsizetype equals = pair.indexOf('=');
        if (equals < 0)
            continue;
        const QByteArrayView name = QByteArrayView(pair).first(equals);
        const QByteArrayView value = QByteArrayView(pair).sliced(equals + 1);
        if (name == "epoch" && isEpochToken(value))
            epoch = value.toByteArray();
        else if (name == "after")
            after = decimal(value);
    }
    if (!epoch || !after)
        return std::nullopt;
    return Resume{*epoch, *after};
}

QByteArray chunkLine(std::uint64_t position)
{
    return QByteArray::number(position) + '\n';
}

std::uint64_t startOf(const std::optional<Resume> &resume, std::uint64_t joinedAfter, QByteArrayView epoch)
{
    if (!resume)
        return joinedAfter;
    // Another epoch's positions say nothing of this one's: all it holds.
    return resume->epoch == epoch ? resume->after : 0;
}

Opening openingFor(const std::optional<Resume> &resume, std::uint64_t joinedAfter,
                   const PageHistory::Snapshot &snapshot, std::vector<PageHistory::Entry> held)
{
    Opening opening;
    opening.covered = snapshot.head;
    std::uint64_t from = startOf(resume, joinedAfter, snapshot.epoch);
    const bool otherEpoch = resume && resume->epoch != snapshot.epoch;
    // A position the room has not reached is not one the page saw in this
    // epoch: where it stands is unknown.
    const bool ahead = from > snapshot.head;
    if (ahead)
        from = snapshot.head;
    opening.words.push_back("epoch " + snapshot.epoch + ' ' + QByteArray::number(from));

    // What was held for it and what the history holds, in order, once
    // each: a held chunk may have left the history, and a recorded one not
    // yet reached this thread.
    std::erase_if(held, [&](const PageHistory::Entry &entry) { return entry.position <= from; });
    std::vector<PageHistory::Entry> &chunks = opening.chunks;
    using Entry = PageHistory::Entry;
    const auto earlier = [](const Entry &a, const Entry &b) { return a.position < b.position; };
    const auto same = [](const Entry &a, const Entry &b) { return a.position == b.position; };
    std::merge(held.begin(), held.end(), snapshot.entries.begin(), snapshot.entries.end(), std::back_inserter(chunks),
               earlier);
    chunks.erase(std::unique(chunks.begin(), chunks.end(), same), chunks.end());
    std::size_t bytes = 0;
    auto kept = chunks.end();
    while (kept != chunks.begin() && bytes + std::size_t(std::prev(kept)->chunk.size()) <= kMaxReplayBytes)
        bytes += std::size_t((--kept)->chunk.size());
    const bool trimmed = kept != chunks.begin();
    chunks.erase(chunks.begin(), kept);

    std::optional<std::optional<std::uint64_t>> missed;
    if (otherEpoch || ahead || (trimmed && !snapshot.contiguous)) {
        missed.emplace(); // how many is not known
    } else if (from < snapshot.floor || trimmed) {
        // Nothing after the floor is lost; below it, what the page was
        // given is all it can have.
        if (snapshot.contiguous)
            missed = snapshot.head - from - std::uint64_t(chunks.size());
        else if (chunks.empty() || chunks.front().position > snapshot.floor)
            missed.emplace();
        if (missed && *missed == std::uint64_t(0))
            missed.reset();
    }
    if (missed)
        opening.words.push_back(*missed ? "missed " + QByteArray::number(**missed) : QByteArray("missed"));
    return opening;
}

} // namespace PageProtocol

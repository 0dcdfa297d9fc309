/*
 * Lays a pass's chunks end to end in one buffer and gives a repeat of the last one its existing
 * place.
 */
#include "PassBatch.h"

PassBatch::Place PassBatch::add(const QByteArray &chunk, const QByteArray &header)
{
    if (!ends_.empty() && chunk.constData() == last_.constData() && chunk.size() == last_.size()
        && header == lastHeader_) {
        const int index = int(ends_.size()) - 1;
        // A chunk begins where the one before ends: with ends_ {10, 25}, index 1 begins at 10.
        return {index, index == 0 ? 0 : ends_[std::size_t(index) - 1]};
    }
    last_ = chunk;
    lastHeader_ = header;
    const qsizetype offset = bytes_.size();
    bytes_.append(header).append(chunk);
    ends_.push_back(bytes_.size());
    return {int(ends_.size()) - 1, offset};
}

void PassBatch::reset()
{
    bytes_ = QByteArray();
    ends_.clear();
    last_ = QByteArray();
    lastHeader_ = QByteArray();
}

#pragma once

#include <QByteArray>

#include <vector>

// The messages relayed in one pass, each framed once (its header, then its
// bytes) for every client of a message-framing transport. A client that
// takes them from some point on without a gap sends its part of the batch
// in one send at the pass's end, the same bytes shared by all: a message
// costs a client nothing until then, however many there are.
class FramedBatch {
public:
    struct Place {
        int index = 0;        // the message's number in the batch
        qsizetype offset = 0; // where its header begins
    };

    // The place of `chunk`, appended with `header` unless it is the message
    // added last, with the same header (the relay hands every client the
    // same chunk in turn; a page's protocol frames it another way).
    Place add(const QByteArray &chunk, const QByteArray &header);
    // Where message `index` ends.
    qsizetype end(int index) const { return ends_[std::size_t(index)]; }
    const QByteArray &bytes() const { return bytes_; }
    bool empty() const { return ends_.empty(); }
    // A new pass; queues that took a part of the old batch keep it.
    void reset();

private:
    QByteArray bytes_;
    std::vector<qsizetype> ends_;
    // Held, so that an equal address is the same chunk.
    QByteArray last_;
    QByteArray lastHeader_;
};

#pragma once

#include <QByteArray>

#include <vector>

// The chunks relayed in one pass, each laid down once for every client of
// one kind: a byte stream's as they are, a message-framing transport's
// behind their headers. A client that takes them from some point on without
// a gap sends its part of the batch in one send at the pass's end, the same
// bytes shared by all: a chunk costs a client nothing until then, however
// many there are.
class PassBatch {
public:
    struct Place {
        int index = 0;        // the chunk's number in the batch
        qsizetype offset = 0; // where its header (or it) begins
    };

    // The place of `chunk`, appended with `header` unless it is the chunk
    // added last, with the same header (the relay hands every client the
    // same chunk in turn; a page's protocol frames it another way).
    Place add(const QByteArray &chunk, const QByteArray &header);
    // Where chunk `index` ends.
    qsizetype end(int index) const { return ends_[std::size_t(index)]; }
    const QByteArray &bytes() const { return bytes_; }
    bool empty() const { return ends_.empty(); }
    std::size_t chunks() const { return ends_.size(); }
    // A new pass; queues that took a part of the old batch keep it.
    void reset();

private:
    QByteArray bytes_;
    std::vector<qsizetype> ends_;
    // Held, so that an equal address is the same chunk.
    QByteArray last_;
    QByteArray lastHeader_;
};

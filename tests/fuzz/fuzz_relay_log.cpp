// The relay and the message log driven by arbitrary input: clients' sends
// cut into chunks at arbitrary points, history requests, empty reads, edits
// made in a view of the log, and changes of the width lines wrap at, over a
// list of connections of which some are closed or fail their sends.
//
// After every step the log is checked against a plain model of its rules:
// its text byte for byte (lossless: every relayed byte comes back in a
// history reply exactly as it arrived), its line count, the mirror a view
// keeps from the change notices, its bound after every appended chunk, and
// what each healthy connection was sent.

#include "FakeConnections.h"
#include "FuzzCheck.h"
#include "MessageLog.h"
#include "ModelLog.h"
#include "Relay.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

namespace {

const std::string kMarker = "00000000000000@";

std::string bytes(const QByteArray &array)
{
    return std::string(array.constData(), std::size_t(array.size()));
}

struct Harness {
    MessageLog log;
    ModelLog model;
    std::string mirror; // what a view following the change notices holds
    FakeConnectionList list;

    Harness()
    {
        log.setChangeListener([this](const MessageLog::Change &change) {
            check(change.position >= 0 && change.removed >= 0
                      && std::size_t(change.position + change.removed) <= mirror.size(),
                  "a change notice lies inside the text it changes");
            mirror.replace(std::size_t(change.position), std::size_t(change.removed),
                           std::string(change.inserted.data(), std::size_t(change.inserted.size())));
        });
    }

    void relay(const std::string &chunk)
    {
        const std::string before = model.text;
        relayChunk(QByteArray(chunk.data(), qsizetype(chunk.size())), log, list);
        std::string expected; // what each healthy connection must have been sent
        if (chunk.empty()) {
            // Nothing happens: the log is checked unchanged below.
        } else if (chunk.front() == '%') {
            expected = kMarker + before;
        } else {
            model.relay(chunk);
            expected = chunk;
            check(log.rowCount() <= ModelLog::kMaxLines, "after a message the log holds at most 200 lines");
            check(log.text().size() <= ModelLog::kMaxLines * (model.width + 2), "the log's size is bounded by its lines");
        }
        for (FakeConnection &connection : list.connections) {
            if (connection.fault() != FakeConnection::Fault::None || chunk.empty()) {
                check(connection.sent.empty(), "nothing is sent for an empty chunk or on a failed connection");
                continue;
            }
            check(connection.sent.size() == 1, "each connection is sent one string per chunk");
            check(bytes(connection.sent.front()) == expected, "each connection is sent the chunk or the history");
            connection.sent.clear();
        }
        verify();
    }

    void edit(qsizetype position, qsizetype removed, const std::string &inserted)
    {
        log.replace(position, removed, QByteArrayView(inserted.data(), qsizetype(inserted.size())));
        model.text.replace(std::size_t(position), std::size_t(removed), inserted);
        verify();
    }

    void setWidth(qsizetype width)
    {
        log.setLineCounter(std::make_unique<FixedWidthLineCounter>(width));
        model.width = width;
        verify();
    }

    void verify() const
    {
        check(bytes(log.text()) == model.text, "the log holds exactly the bytes the rules say");
        check(mirror == model.text, "a view following the change notices holds the log");
        check(log.rowCount() == model.lineCount(), "the line count follows the rules");
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    Harness harness;
    const int connections = input.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < connections; ++i) {
        harness.list.connections.emplace_back(
            static_cast<FakeConnection::Fault>(input.ConsumeIntegralInRange(0, 2)));
    }
    while (input.remaining_bytes() > 0) {
        switch (input.ConsumeIntegralInRange(0, 4)) {
        case 0: { // a client's send, read as one or more chunks
            const std::string sent = input.ConsumeRandomLengthString(4096);
            for (std::size_t at = 0; at < sent.size();) {
                const std::size_t length = input.ConsumeIntegralInRange<std::size_t>(1, sent.size() - at);
                harness.relay(sent.substr(at, length));
                at += length;
            }
            break;
        }
        case 1: // a history request, with whatever follows the '%'
            harness.relay("%" + input.ConsumeRandomLengthString(16));
            break;
        case 2: // a read that found nothing waiting
            harness.relay({});
            break;
        case 3: { // an edit in a view of the log
            const auto textSize = qsizetype(harness.model.text.size());
            const auto position = input.ConsumeIntegralInRange<qsizetype>(0, textSize);
            const auto removed = input.ConsumeIntegralInRange<qsizetype>(0, textSize - position);
            harness.edit(position, removed, input.ConsumeRandomLengthString(64));
            break;
        }
        case 4: // the view's width changed
            harness.setWidth(input.ConsumeIntegralInRange<qsizetype>(1, 128));
            break;
        }
    }
    return 0;
}

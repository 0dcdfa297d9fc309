// The room's stream as a hub of a cluster reads it (RoomStream.h), from
// arbitrary input: clients' chunks and history requests in the stream's
// order, the clear points the hubs publish (late, twice, or lost), clear
// points anyone else published with whatever payload, messages delivered
// again, and messages a lagging hub never got.
//
// One hub follows the stream from its start; after every message its log,
// what it relays and the history replies it sends are checked against a
// plain model of the log's rules, and a loss is reported once, naming the
// messages lost. Then the stream's oldest messages are dropped as its limits
// would, and a second hub starts from what is left: it starts inside the
// stream, sends nothing of the past, and, when the stream still holds a
// clear point the first hub made and everything after it, ends with the
// same log.

#include "FuzzCheck.h"
#include "MessageLog.h"
#include "ModelLog.h"
#include "Relay.h"
#include "RoomStream.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::string bytes(const QByteArray &array)
{
    return std::string(array.constData(), std::size_t(array.size()));
}

struct Published {
    LinkEvent message;
    bool genuine = true; // a clear point a hub made, at the sequence it names
};

class Room {
public:
    // How many of its oldest messages the stream will have dropped is read
    // first, as the input ends in the room's messages.
    explicit Room(FuzzedDataProvider &input)
        : input_(input), dropped_(input.ConsumeIntegral<std::uint8_t>()), first_(log_, 1, 0)
    {
    }

    void run()
    {
        while (input_.remaining_bytes() > 0) {
            switch (input_.ConsumeIntegralInRange(0, 7)) {
            case 0: // a clear point published by someone else
                publish(true, input_.ConsumeBool() ? QByteArray::number(input_.ConsumeIntegral<std::uint64_t>())
                                                   : QByteArray::fromStdString(input_.ConsumeRandomLengthString(24)),
                        false);
                break;
            case 1: // delivered again, after a reconnection
                if (first_.lastSequence() > 0) {
                    const auto again = input_.ConsumeIntegralInRange<std::uint64_t>(1, first_.lastSequence());
                    const RoomStream::Step step = first_.apply(stream_[again - 1].message);
                    check(step.kind == RoomStream::Step::Kind::None && !step.clearPoint && !step.lost,
                          "a message delivered again does nothing");
                }
                break;
            case 2: // the next few never reach this hub
                skip_ += input_.ConsumeIntegralInRange(1, 3);
                break;
            case 3: // a history request
                publish(false, '%' + QByteArray::fromStdString(input_.ConsumeRandomLengthString(8)));
                break;
            default: // a client's chunk, maybe one of many lines
                publish(false, QByteArray::fromStdString(input_.ConsumeRandomLengthString(300)));
                break;
            }
        }
        restart();
    }

private:
    void publish(bool marker, const QByteArray &payload, bool genuine = true)
    {
        Published published{{LinkEvent::Kind::Message, std::uint64_t(stream_.size() + 1), marker, payload}, genuine};
        stream_.push_back(published);
        if (skip_ > 0) {
            --skip_;
            lossless_ = false;
        } else {
            deliver(published.message);
        }
        // A hub publishes its clear points as it finds them: they land later
        // in the stream, after other hubs' messages.
        for (auto due = clearPoints_.begin(); due != clearPoints_.end();) {
            if (due->second-- > 0) {
                ++due;
                continue;
            }
            const std::uint64_t sequence = due->first;
            due = clearPoints_.erase(due);
            publish(true, QByteArray::number(sequence));
            break; // the rest after the next message
        }
    }

    void deliver(const LinkEvent &message)
    {
        const std::uint64_t before = first_.lastSequence();
        const std::string logged = model_.text;
        const RoomStream::Step step = first_.apply(message);
        check(first_.lastSequence() == message.sequence, "the hub is where the stream's message was");
        if (message.sequence != before + 1 && !lossSeen_) {
            check(step.lost && step.lost->first == before + 1 && step.lost->second == message.sequence - 1,
                  "a loss names the messages lost");
            lossSeen_ = true;
        } else {
            check(!step.lost, "a loss is reported once");
        }
        const std::string chunk = bytes(message.payload);
        using Kind = RoomStream::Step::Kind;
        if (message.marker || chunk.empty()) {
            check(step.kind == Kind::None && !step.clearPoint, "a clear point or an empty message does nothing");
        } else if (chunk.front() == kHistoryRequest) {
            check(step.kind == Kind::History && !step.clearPoint, "a history request is answered");
            check(bytes(logChunk(message.payload, log_)) == kHistoryMarker + logged, "with the whole log");
        } else {
            const bool emptied = model_.relay(chunk);
            check(step.kind == Kind::Relay, "a chunk is relayed");
            check(step.clearPoint == (emptied ? std::optional(message.sequence) : std::nullopt),
                  "the log is emptied past its bound, and the stream told where");
            if (emptied) {
                const int copies = input_.ConsumeIntegralInRange(0, 2); // lost, once, or by two hubs
                for (int i = 0; i < copies; ++i)
                    clearPoints_.emplace_back(message.sequence, input_.ConsumeIntegralInRange(0, 4));
            }
        }
        check(bytes(log_.text()) == model_.text, "the log holds what the rules say");
    }

    // A hub that starts now, after the stream's limits dropped its oldest.
    void restart()
    {
        const std::uint64_t last = stream_.size();
        // 0: emptied by a purge, which goes on counting.
        const std::uint64_t first = last == 0 || dropped_ == 0xff ? 0 : 1 + dropped_ % last;
        StreamState state{first, last, std::nullopt, {}, 0, std::nullopt};
        const Published *lastClear = nullptr;
        for (std::uint64_t sequence = std::max<std::uint64_t>(state.first, 1); state.first != 0 && sequence <= last;
             ++sequence) {
            if (stream_[sequence - 1].message.marker)
                lastClear = &stream_[sequence - 1];
        }
        if (lastClear)
            state.lastClear = lastClear->message.payload;
        const RoomStream::Start start = RoomStream::startOf(state);
        check(state.first == 0 ? start.from == last + 1 : start.from >= state.first && start.from <= last + 1,
              "a hub starts inside what the stream holds");

        MessageLog log;
        RoomStream second(log, start.from, last);
        for (std::uint64_t sequence = start.from; sequence <= last; ++sequence) {
            const RoomStream::Step step = second.apply(stream_[sequence - 1].message);
            check(step.kind == RoomStream::Step::Kind::None, "what was said before a hub started is not sent again");
        }
        check(second.caughtUp(), "a hub that read the stream to its end has caught up");
        const bool fromClearPoint = lastClear && lastClear->genuine
                                    && *RoomStream::clearPointOf(lastClear->message.payload) + 1 >= state.first;
        const bool fromStart = !lastClear && state.first == 1;
        if (lossless_ && (fromClearPoint || fromStart))
            check(log.text() == log_.text(), "a hub that starts later ends with the same log");
    }

    FuzzedDataProvider &input_;
    std::uint8_t dropped_;
    MessageLog log_;
    RoomStream first_;
    ModelLog model_;
    std::vector<Published> stream_; // sequence n at n - 1
    std::vector<std::pair<std::uint64_t, int>> clearPoints_; // to publish, and after how many messages
    int skip_ = 0;
    bool lossless_ = true;
    bool lossSeen_ = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    Room(input).run();
    return 0;
}

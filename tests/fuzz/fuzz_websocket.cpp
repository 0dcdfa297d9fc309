// A browser's connection driven by arbitrary input, over a fake inner
// transport (FakeTransport.h): an HTTP request, taken as the input gives it
// (up to its first empty line), arriving in pieces, then frames built from
// the rest of the input (any opcode, flag, mask and length, fragmented
// messages, control frames between fragments, messages up to and past the
// limit, frames cut short, arbitrary bytes), arriving in reads cut anywhere,
// with the hub's own pings between them.
//
// Checked: everything the transport writes is a whole HTTP answer and then
// whole, unmasked server frames; at most one close, with a code an endpoint
// may send, and nothing after it; no message over the limit or empty; the
// first byte a peek shows is the next message's; a failed connection stays
// failed; the header for a chunk the hub sends frames it whole. While the
// peer has sent only whole frames, the messages and control frames are
// exactly those a plain model of the protocol's rules expects (pongs for
// pings read together may be merged into the last one's).

#include "FakeTransport.h"
#include "FuzzCheck.h"
#include "PageHistory.h"
#include "PageProtocol.h"
#include "WebSocketTransport.h"

#include <QUtf8StringView>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

namespace {

constexpr qsizetype kMax = WebSocketTransport::kMaxMessage;
enum Opcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// Codes a close frame may carry on the wire (RFC 6455 7.4).
bool maySend(std::uint16_t code)
{
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

bool isUtf8(QByteArrayView bytes)
{
    return QUtf8StringView(bytes).isValidUtf8();
}

struct ServerFrame {
    std::uint8_t opcode;
    QByteArray payload;
    bool operator==(const ServerFrame &) const = default;
};

ServerFrame closeFrame(std::uint16_t code)
{
    QByteArray payload;
    payload.append(char(code >> 8)).append(char(code));
    return {Close, payload};
}

// Whole server frames: final, no reserved bit, unmasked, the shortest
// length form. Returns how many bytes they took; -1 when a frame breaks
// those rules.
qsizetype serverFrames(QByteArrayView bytes, std::vector<ServerFrame> &frames)
{
    qsizetype at = 0;
    while (bytes.size() - at >= 2) {
        const auto head = std::uint8_t(bytes[at]), second = std::uint8_t(bytes[at + 1]);
        if ((head & 0xf0) != 0x80 || (second & 0x80) != 0)
            return -1;
        std::uint64_t length = second & 0x7f;
        qsizetype start = at + 2;
        const int extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (bytes.size() - start < extra)
            break;
        if (extra > 0) {
            length = 0;
            for (int i = 0; i < extra; ++i)
                length = length << 8 | std::uint8_t(bytes[start + i]);
            start += extra;
            if (length < (extra == 2 ? 126u : 65536u))
                return -1;
        }
        if (std::uint64_t(bytes.size() - start) < length)
            break;
        frames.push_back({std::uint8_t(head & 0x0f), bytes.sliced(start, qsizetype(length)).toByteArray()});
        at = start + qsizetype(length);
    }
    return at;
}

struct ClientFrame {
    bool fin = true;
    std::uint8_t rsv = 0;
    std::uint8_t opcode = Text;
    bool masked = true;
    QByteArray payload;
    qsizetype sent = 0; // of the payload's bytes; fewer: the peer stops there
};

QByteArray encode(const ClientFrame &frame, const char key[4])
{
    QByteArray wire;
    wire.append(char((frame.fin ? 0x80 : 0) | frame.rsv << 4 | frame.opcode));
    const char maskBit = frame.masked ? char(0x80) : 0;
    const qsizetype length = frame.payload.size();
    if (length < 126) {
        wire.append(char(maskBit | length));
    } else if (length <= 0xffff) {
        wire.append(char(maskBit | 126)).append(char(length >> 8)).append(char(length));
    } else {
        wire.append(char(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            wire.append(char(std::uint64_t(length) >> shift));
    }
    if (frame.masked)
        wire.append(key, 4);
    const qsizetype start = wire.size();
    wire.append(frame.payload.first(frame.sent));
    if (frame.masked) {
        for (qsizetype i = 0; i < frame.sent; ++i)
            wire[start + i] = char(wire[start + i] ^ key[i % 4]);
    }
    return wire;
}

// Whether the answers sent are those the model asks for, but that pongs
// may be merged (RFC 6455, 5.5.3): of a run of pongs the model owes with
// nothing else between, any may be left out but the last.
bool answersMatch(const std::vector<ServerFrame> &sent, const std::vector<ServerFrame> &owed)
{
    std::size_t at = 0;
    for (std::size_t i = 0; i < owed.size(); ++i) {
        const bool mayBeMerged = owed[i].opcode == Pong && i + 1 < owed.size() && owed[i + 1].opcode == Pong;
        if (at < sent.size() && sent[at] == owed[i])
            ++at;
        else if (!mayBeMerged)
            return false;
    }
    return at == sent.size();
}

// The transport's rules, written out plainly: what the peer's frames make
// the connection yield and answer.
struct Model {
    bool known = true; // false once the peer sent what this model does not read
    bool ended = false;
    bool inMessage = false;
    std::uint8_t messageOpcode = 0;
    QByteArray message;
    bool awaitingPong = false;
    std::vector<QByteArray> messages;
    std::vector<ServerFrame> control;

    void end(ServerFrame close)
    {
        control.push_back(std::move(close));
        ended = true;
    }

    void take(const ClientFrame &frame)
    {
        if (ended)
            return;
        const bool control = frame.opcode >= Close;
        const bool knownOpcode = frame.opcode <= Binary || (control && frame.opcode <= Pong);
        if (!frame.masked || frame.rsv != 0 || !knownOpcode || (control && (!frame.fin || frame.payload.size() > 125))
            || (!control && (frame.opcode == Continuation) != inMessage))
            return end(closeFrame(1002));
        if (!control && message.size() + frame.payload.size() > kMax)
            return end(closeFrame(1009));
        if (frame.sent < frame.payload.size()) {
            known = false; // cut short: nothing more is read
            return;
        }
        if (control)
            return takeControl(frame.opcode, frame.payload);
        if (!inMessage) {
            inMessage = true;
            messageOpcode = frame.opcode;
        }
        message += frame.payload;
        if (!frame.fin)
            return;
        inMessage = false;
        if (messageOpcode == Text && !isUtf8(message))
            return end(closeFrame(1007));
        if (!message.isEmpty())
            messages.push_back(message);
        message.clear();
    }

    void takeControl(std::uint8_t opcode, const QByteArray &payload)
    {
        if (opcode == Ping) {
            control.push_back({Pong, payload});
        } else if (opcode == Pong) {
            awaitingPong = false;
        } else if (payload.isEmpty()) {
            end({Close, {}});
        } else if (payload.size() < 2 || !maySend(std::uint16_t(std::uint8_t(payload[0]) << 8 | std::uint8_t(payload[1])))) {
            end(closeFrame(1002));
        } else if (!isUtf8(payload.sliced(2))) {
            end(closeFrame(1007));
        } else {
            end({Close, payload.first(2)});
        }
    }
};

class Session {
public:
    explicit Session(FuzzedDataProvider &input)
        : input_(input), inner_(new FakeTransport),
          transport_(WebSocketTransport::make(TransportHandle(inner_),
                                              std::make_shared<WebOrigins>(WebOrigins{
                                                  false, {QByteArray("http://allowed.example")},
                                                  WebHosts({}, {QByteArray("http://allowed.example")})}),
                                              history_.head()))
    {
    }

    // The request and the peer's first frames, in pieces; true once the
    // connection is open (what is left of them has arrived by then).
    bool open(QByteArrayView sent)
    {
        for (qsizetype at = 0; at < sent.size();) {
            const qsizetype piece = input_.ConsumeIntegralInRange<qsizetype>(1, sent.size() - at);
            inner_->arrived += sent.sliced(at, piece);
            at += piece;
            do {
                const Handshake step = handshakeStep();
                if (step == Handshake::Done) {
                    check(inner_->sent.startsWith("HTTP/1.1 101 ") && inner_->sent.endsWith("\r\n\r\n"),
                          "an open connection was answered 101, whole");
                    inner_->sendRoom = qsizetype(1) << 40;
                    inner_->arrived += sent.sliced(at);
                    return true;
                }
                if (step != Handshake::WantRead) {
                    check(step == Handshake::Answered || step == Handshake::Refused, "a handshake does not fail on its own");
                    checkHttpAnswer(step == Handshake::Answered);
                    return false;
                }
            } while (inner_->at < inner_->arrived.size());
        }
        return false;
    }

    // The whole session: false when the request was not upgraded.
    bool run(QByteArrayView request)
    {
        for (char &byte : key_)
            byte = input_.ConsumeIntegral<char>();
        QByteArray pending;
        bool cut = false;
        // A client may send its first frames right behind the request.
        for (int early = input_.ConsumeIntegralInRange(0, 2); early > 0 && !cut; --early)
            cut = addFrame(pending);
        if (!open(request.toByteArray() + std::exchange(pending, {})))
            return false;
        while (input_.remaining_bytes() > 0 && !cut) {
            switch (input_.ConsumeIntegralInRange(0, 7)) {
            case 0: { // arbitrary bytes
                pending += QByteArray::fromStdString(input_.ConsumeRandomLengthString(64));
                model_.known = false;
                break;
            }
            case 1: { // the hub's ping, once what came before is read
                arrive(pending, pending.size());
                const bool answered = transport_->probe();
                check(answered == !model_.awaitingPong || !model_.known, "a probe fails while one is unanswered");
                if (answered && !model_.ended)
                    model_.control.push_back({Ping, {}});
                model_.awaitingPong = model_.awaitingPong || answered;
                break;
            }
            case 2: // some of what the peer sent arrives
                arrive(pending, input_.ConsumeIntegralInRange<qsizetype>(0, pending.size()));
                break;
            default:
                cut = addFrame(pending);
                break;
            }
        }
        arrive(pending, pending.size());
        if (model_.known) {
            if (std::getenv("TRELVANA_FUZZ_SHOW"))
                show();
            check(messages_ == model_.messages, "the messages are those the frames make");
            check(answersMatch(control_, model_.control), "the answers are those the frames ask for");
        }
        // The hub goes away: a 1001 close, unless a close went already.
        const qsizetype before = inner_->sent.size();
        transport_->closing(0, true);
        check(inner_->closed, "the inner transport is told of the close");
        std::vector<ServerFrame> frames;
        check(serverFrames(QByteArrayView(inner_->sent).sliced(before), frames) == inner_->sent.size() - before,
              "the going-away close is a whole frame");
        check(frames.empty() == closed_ && (frames.empty() || frames == std::vector{closeFrame(1001)}),
              "a hub going away says 1001, once");
        return true;
    }

    // The messages read, and chunks around the length forms, as the hub
    // would send them.
    void checkHeaders()
    {
        std::vector<QByteArray> chunks = messages_;
        chunks.insert(chunks.end(), {QByteArray(200, 'h'), QByteArray(70000, 'h'), QByteArray("caf\xc3", 4)});
        takeControl(); // the opening: nothing is framed before it
        for (const QByteArray &chunk : chunks) {
            std::vector<ServerFrame> frames;
            // A page's protocol drops a chunk no delivery named.
            const std::optional<QByteArray> header = transport_->messageHeader(chunk);
            if (!header)
                continue;
            const QByteArray wire = *header + chunk;
            check(serverFrames(wire, frames) == wire.size() && frames.size() == 1
                      && frames.front() == ServerFrame{isUtf8(chunk) ? Text : Binary, chunk},
                  "a chunk sent is one whole frame, text when it is UTF-8");
        }
    }

private:
    // What was seen beside what the model expects, for a look at a failing
    // input: TRELVANA_FUZZ_SHOW=1 websocket_fuzzer CRASH_FILE
    void show() const
    {
        const auto frames = [](const char *who, const std::vector<ServerFrame> &list) {
            for (const ServerFrame &frame : list)
                std::fprintf(stderr, "%s frame %d %s\n", who, frame.opcode, frame.payload.toHex().constData());
        };
        frames("seen", control_);
        frames("expected", model_.control);
        std::fprintf(stderr, "messages seen %zu expected %zu\n", messages_.size(), model_.messages.size());
    }

    Handshake handshakeStep()
    {
        for (int tries = 0;; ++tries) {
            check(tries < 100000, "an answer is sent in a bounded number of steps");
            inner_->sendRoom = input_.ConsumeBool() ? input_.ConsumeIntegralInRange<qsizetype>(0, 64) : qsizetype(1) << 40;
            const Handshake step = transport_->handshake(0);
            if (step != Handshake::WantWrite)
                return step;
        }
    }

    void checkHttpAnswer(bool answered)
    {
        const QByteArray &sent = inner_->sent;
        check(sent.startsWith("HTTP/1.1 ") && sent.contains("\r\n\r\n"), "a request not upgraded gets a whole HTTP answer");
        check(answered || sent.startsWith("HTTP/1.1 4") || sent.startsWith("HTTP/1.1 5"), "a refusal is an error");
        check(!answered || sent.startsWith("HTTP/1.1 200 ") || sent.startsWith("HTTP/1.1 404 "),
              "a page is answered with itself or 404");
    }

    // A frame the input describes, sent behind `pending`; true when it is
    // cut short, and the peer sends no more.
    bool addFrame(QByteArray &pending)
    {
        const ClientFrame frame = clientFrame();
        pending += encode(frame, key_);
        model_.take(frame);
        return frame.sent < frame.payload.size();
    }

    ClientFrame clientFrame()
    {
        ClientFrame frame;
        const auto head = input_.ConsumeIntegral<std::uint8_t>();
        frame.opcode = head & 0x0f;
        frame.fin = (head & 0x10) == 0;
        frame.masked = (head & 0x20) == 0;
        if ((head & 0xc0) == 0xc0)
            frame.rsv = std::uint8_t(1 << input_.ConsumeIntegralInRange(0, 2));
        if (input_.ConsumeIntegralInRange(0, 7) == 0) {
            // A long one: around the framing's length forms and the limit.
            static constexpr qsizetype kLengths[] = {126, 65535, 65536, 300000, kMax - 1, kMax, kMax + 1};
            const qsizetype length = kLengths[input_.ConsumeIntegralInRange<std::size_t>(0, std::size(kLengths) - 1)];
            frame.payload = QByteArray(length, input_.ConsumeIntegral<char>());
        } else {
            frame.payload = QByteArray::fromStdString(input_.ConsumeRandomLengthString(200));
        }
        frame.sent = frame.payload.size();
        if (input_.ConsumeIntegralInRange(0, 15) == 0 && !frame.payload.isEmpty())
            frame.sent = input_.ConsumeIntegralInRange<qsizetype>(1, frame.payload.size() - 1 + (frame.payload.size() == 1));
        return frame;
    }

    // `count` more of the peer's bytes arrive; the connection reads all it
    // can, peeking now and then.
    void arrive(QByteArray &pending, qsizetype count)
    {
        inner_->arrived += pending.first(count);
        pending.remove(0, count);
        for (int reads = 0;; ++reads) {
            check(reads < 100000, "what arrived is read in a bounded number of steps");
            std::optional<char> peeked;
            const bool peek = input_.ConsumeBool();
            if (peek)
                peeked = transport_->firstWaiting(0);
            QByteArray chunk;
            const Transfer got = transport_->receive(0, chunk, 65536);
            check(!failed_ || (got.failed && got.bytes == 0), "a failed connection stays failed and yields nothing");
            check(got.bytes == chunk.size() && chunk.size() <= kMax, "a message is at most the limit");
            check(!peek || peeked == (chunk.isEmpty() ? std::nullopt : std::optional<char>(chunk.front())),
                  "a peek shows the next message's first byte");
            takeControl();
            if (!chunk.isEmpty()) {
                messages_.push_back(chunk);
                continue;
            }
            failed_ = got.failed;
            if (failed_ || !transport_->inputWaiting(0))
                return;
        }
    }

    void takeControl()
    {
        // Nothing is queued here, so nothing waits behind the queue; the
        // opening, once open, goes first.
        // The room's part: a page that asks is handed its cut of the history.
        QByteArray control;
        const std::optional<ReplayAsk> ask = transport_->replayAsk();
        const ReplayCut cut =
            history_.after(ask ? PageProtocol::startOf(ask->resume, ask->joinedAfter, history_.epoch()) : 0);
        for (const QByteArray &piece : transport_->takeOpening(ask ? &cut : nullptr))
            control += piece;
        control += transport_->takeControl(false);
        std::vector<ServerFrame> frames;
        check(serverFrames(control, frames) == control.size(), "the transport's own messages are whole frames");
        // The page's protocol opens with the hub's words, before any answer.
        if (control_.empty() && !frames.empty() && frames.front().opcode == Text
            && frames.front().payload.startsWith("epoch ")) {
            frames.erase(frames.begin());
            if (!frames.empty() && frames.front().opcode == Text && frames.front().payload.startsWith("missed"))
                frames.erase(frames.begin());
        }
        for (const ServerFrame &frame : frames) {
            check(!closed_, "nothing follows a close");
            check(frame.opcode == Close || frame.opcode == Ping || frame.opcode == Pong, "only control frames");
            check(frame.payload.size() <= 125, "a control frame is short");
            if (frame.opcode != Close)
                continue;
            closed_ = true;
            check(frame.payload.isEmpty()
                      || (frame.payload.size() >= 2
                          && maySend(std::uint16_t(std::uint8_t(frame.payload[0]) << 8 | std::uint8_t(frame.payload[1])))
                          && isUtf8(frame.payload.sliced(2))),
                  "a close carries a code an endpoint may send");
        }
        control_.insert(control_.end(), frames.begin(), frames.end());
    }

    FuzzedDataProvider &input_;
    char key_[4] = {};
    PageHistory history_{PageHistory::Bounds{}};
    FakeTransport *inner_; // owned by the transport
    TransportHandle transport_;
    Model model_;
    std::vector<QByteArray> messages_;
    std::vector<ServerFrame> control_;
    bool failed_ = false;
    bool closed_ = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView whole(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype end = whole.indexOf(QByteArrayView("\r\n\r\n"));
    const QByteArrayView request = end < 0 ? whole : whole.first(end + 4);
    FuzzedDataProvider input(data + request.size(), size - std::size_t(request.size()));
    Session session(input);
    if (session.run(request))
        session.checkHeaders();
    return 0;
}

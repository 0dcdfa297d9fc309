#include "WebSocketTransport.h"

#include "DeliveryPositions.h"
#include "HttpRequest.h"
#include "HttpResponse.h"
#include "OutputQueue.h"
#include "WebPage.h"

#include <QUtf8StringView>

#include <wslay/wslay.h>

#include <algorithm>
#include <cerrno>
#include <new>

namespace {

// What one read takes from the socket: whole frames of a fast sender in a
// few reads, and never more than a message in memory at once beside it.
constexpr int kReadBytes = 64 * 1024;

bool originAllowed(const WebOrigins &origins, const QByteArray &origin, const QByteArray &host)
{
    // A client that is no browser sends none; a browser always does, and
    // it names the page that opened the socket.
    if (origin.isEmpty())
        return true;
    const QByteArray own = (origins.secure ? "https://" : "http://") + host;
    return origin.compare(own, Qt::CaseInsensitive) == 0
        || std::ranges::any_of(origins.allowed,
                               [&](const QByteArray &allowed) { return origin.compare(allowed, Qt::CaseInsensitive) == 0; });
}

std::uint16_t closeCode(const QByteArray &payload)
{
    return std::uint16_t(std::uint8_t(payload[0]) << 8 | std::uint8_t(payload[1]));
}

// The codes a close frame may carry on the wire (RFC 6455 7.4): those
// defined for use, and the ranges left to libraries and applications. 1005,
// 1006 and 1015 only ever stand for a close without one.
bool maySend(std::uint16_t code)
{
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

QByteArray frameHeader(std::uint8_t opcode, qsizetype length)
{
    QByteArray header;
    header.reserve(10);
    header.append(char(0x80 | opcode));
    if (length < 126) {
        header.append(char(length));
    } else if (length <= 0xffff) {
        header.append(char(126));
        header.append(char(length >> 8)).append(char(length));
    } else {
        header.append(char(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            header.append(char(std::uint64_t(length) >> shift));
    }
    return header;
}

} // namespace

TransportHandle WebSocketTransport::make(TransportHandle inner, std::shared_ptr<const WebOrigins> origins,
                                         std::uint64_t joinedAfter)
{
    return TransportHandle(new WebSocketTransport(std::move(inner), std::move(origins), joinedAfter));
}

WebSocketTransport::WebSocketTransport(TransportHandle inner, std::shared_ptr<const WebOrigins> origins,
                                       std::uint64_t joinedAfter)
    : inner_(std::move(inner)), origins_(std::move(origins)), joinedAfter_(joinedAfter)
{
    // Frames are read with the library; those the hub sends are written
    // here (a header before shared bytes), so no send callback is needed.
    static const wslay_frame_callbacks callbacks{nullptr, &WebSocketTransport::pull, nullptr};
    if (wslay_frame_context_init(&frames_, &callbacks, this) != 0)
        throw std::bad_alloc();
    if (!inner_->opensWithHandshake())
        phase_ = Phase::Request;
}

WebSocketTransport::~WebSocketTransport()
{
    wslay_frame_context_free(frames_);
}

const char *WebSocketTransport::name() const
{
    return inner_->opensWithHandshake() ? "websocket+tls" : "websocket";
}

void WebSocketTransport::release() noexcept
{
    delete this;
}

Handshake WebSocketTransport::handshake(int fd)
{
    if (phase_ == Phase::Secure) {
        const Handshake step = inner_->handshake(fd);
        if (step != Handshake::Done)
            return step;
        phase_ = Phase::Request;
    }
    if (phase_ == Phase::Request) {
        QByteArray got;
        const int room = int(std::max<qsizetype>(HttpRequest::kMaxBytes - exchange_.size(), 1));
        // A peer that goes before its request is whole asked for nothing.
        if (inner_->receive(fd, got, room).failed)
            return Handshake::Left;
        exchange_ += got;
        if (parseHttpRequest(exchange_).kind == HttpRequest::Kind::Incomplete)
            return Handshake::WantRead;
        answer(exchange_, fd);
        phase_ = Phase::Respond;
    }
    if (phase_ == Phase::Respond) {
        while (answered_ < exchange_.size()) {
            const Transfer sent = inner_->send(fd, exchange_.constData() + answered_, exchange_.size() - answered_);
            if (sent.failed)
                return Handshake::Failed;
            if (sent.bytes == 0)
                return Handshake::WantWrite;
            answered_ += sent.bytes;
        }
        exchange_.clear();
        if (outcome_ != Handshake::Done)
            return outcome_;
        phase_ = Phase::Open;
    }
    return Handshake::Done;
}

// The request becomes its answer in place; what followed the request (a
// client's first frames) is kept for the frame reader.
void WebSocketTransport::answer(QByteArrayView received, int fd)
{
    const HttpRequest request = parseHttpRequest(received);
    const bool taken = request.kind == HttpRequest::Kind::Resource || request.kind == HttpRequest::Kind::Upgrade;
    if (taken && !request.host.isEmpty() && !origins_->hosts.accepts(*parseHostField(request.host), fd)) {
        // Not a name of this hub's (DNS rebinding, WebHosts.h): neither the
        // page nor the WebSocket, whatever Origin says.
        outcome_ = Handshake::Refused;
        exchange_ = HttpResponse::error(421);
        return;
    }
    switch (request.kind) {
    case HttpRequest::Kind::Incomplete:
    case HttpRequest::Kind::Refused:
        outcome_ = Handshake::Refused;
        exchange_ = HttpResponse::error(request.status);
        return;
    case HttpRequest::Kind::Resource:
        // A page, or a 404: answered, and nobody joined or was refused.
        outcome_ = Handshake::Answered;
        if (const std::optional<WebResource> resource = webResource(request.path))
            exchange_ = HttpResponse::resource(resource->contentType, resource->body);
        else
            exchange_ = HttpResponse::error(404);
        return;
    case HttpRequest::Kind::Upgrade:
        if (!originAllowed(*origins_, request.origin, request.host)) {
            outcome_ = Handshake::Refused;
            exchange_ = HttpResponse::error(403);
            return;
        }
        outcome_ = Handshake::Done;
        raw_ = received.sliced(request.headerBytes).toByteArray();
        positioned_ = PageProtocol::offered(request.protocols);
        if (positioned_)
            resume_ = PageProtocol::resumeOf(request.query);
        exchange_ =
            HttpResponse::upgrade(request.key, positioned_ ? QByteArrayView(PageProtocol::kName) : QByteArrayView());
        return;
    }
}

bool WebSocketTransport::inputWaiting(int fd) const
{
    return !messages_.empty() || rawAt_ < raw_.size() || inner_->inputWaiting(fd);
}

std::optional<char> WebSocketTransport::firstWaiting(int fd) const
{
    // A peek decodes what has come: the message stays here instead of in
    // the kernel. A message longer than one read is read as far as it has
    // come, or the receive() after a peek that saw nothing would read on and
    // yield a history request the pacing never looked at.
    auto &self = const_cast<WebSocketTransport &>(*this);
    while (messages_.empty() && self.fill(fd) && inner_->inputWaiting(fd)) {
    }
    if (messages_.empty() || messages_.front().isEmpty())
        return std::nullopt;
    return messages_.front().front();
}

Transfer WebSocketTransport::receive(int fd, QByteArray &chunk, int)
{
    chunk.clear();
    if (messages_.empty())
        fill(fd);
    if (!messages_.empty()) {
        chunk = std::move(messages_.front());
        messages_.pop_front();
        return {chunk.size(), false};
    }
    return {0, failed_};
}

bool WebSocketTransport::fill(int fd)
{
    if (failed_)
        return false;
    if (rawAt_ == raw_.size()) {
        raw_.clear();
        rawAt_ = 0;
        if (inner_->receive(fd, raw_, kReadBytes).failed) {
            failed_ = true;
            return false;
        }
    }
    decode();
    if (rawAt_ == raw_.size()) {
        // All framed: nothing of the read is held until the next one.
        raw_ = {};
        rawAt_ = 0;
    }
    return !failed_;
}

ssize_t WebSocketTransport::pull(std::uint8_t *buffer, std::size_t length, int, void *self)
{
    auto &transport = *static_cast<WebSocketTransport *>(self);
    const std::size_t left = std::size_t(transport.raw_.size() - transport.rawAt_);
    if (left == 0) {
        errno = EAGAIN;
        return -1;
    }
    const std::size_t taken = std::min(left, length);
    std::copy_n(transport.raw_.constData() + transport.rawAt_, taken, buffer);
    transport.rawAt_ += qsizetype(taken);
    return ssize_t(taken);
}

void WebSocketTransport::decode()
{
    while (!failed_) {
        wslay_frame_iocb frame{};
        const ssize_t got = wslay_frame_recv(frames_, &frame);
        if (got == WSLAY_ERR_WANT_READ)
            return;
        if (got < 0) {
            fail(WSLAY_CODE_PROTOCOL_ERROR);
            return;
        }
        if (!inFrame_) {
            frameStarted(frame);
            if (failed_)
                return;
        }
        const QByteArrayView payload(reinterpret_cast<const char *>(frame.data), got);
        (frameOpcode_ >= WSLAY_CONNECTION_CLOSE ? controlPayload_ : message_).append(payload);
        frameLeft_ -= std::uint64_t(got);
        if (frameLeft_ == 0)
            frameEnded();
    }
}

void WebSocketTransport::frameStarted(const wslay_frame_iocb &frame)
{
    inFrame_ = true;
    frameOpcode_ = frame.opcode;
    frameFin_ = frame.fin != 0;
    frameLeft_ = frame.payload_length;
    const bool control = frame.opcode >= WSLAY_CONNECTION_CLOSE;
    const bool known = frame.opcode <= WSLAY_BINARY_FRAME
        || (control && frame.opcode <= WSLAY_PONG);
    // A client masks every frame; no extension was agreed, so no reserved
    // bit is set; a control frame is whole and short; a continuation
    // continues a message, and a new message waits for the last one's end.
    if (!frame.mask || frame.rsv != 0 || !known || (control && (!frameFin_ || frame.payload_length > 125))
        || (!control && (frame.opcode == WSLAY_CONTINUATION_FRAME) != inMessage_)) {
        fail(WSLAY_CODE_PROTOCOL_ERROR);
        return;
    }
    if (control) {
        controlPayload_.clear();
        return;
    }
    if (std::uint64_t(message_.size()) + frame.payload_length > std::uint64_t(kMaxMessage)) {
        fail(WSLAY_CODE_MESSAGE_TOO_BIG);
        return;
    }
    // The message grows as its bytes arrive, never on the length a header
    // claims.
    if (!inMessage_) {
        inMessage_ = true;
        messageOpcode_ = frame.opcode;
    }
}

void WebSocketTransport::frameEnded()
{
    inFrame_ = false;
    switch (frameOpcode_) {
    case WSLAY_PING:
        if (!closeSent_)
            pong_ = frameHeader(WSLAY_PONG, controlPayload_.size()) + controlPayload_;
        controlPayload_ = {};
        return;
    case WSLAY_PONG:
        awaitingPong_ = false;
        return;
    case WSLAY_CONNECTION_CLOSE: {
        // Answered with the peer's own code, as the close handshake asks,
        // when it is one an endpoint may send; nothing is read after it.
        if (controlPayload_.size() == 1 || (controlPayload_.size() >= 2 && !maySend(closeCode(controlPayload_)))) {
            fail(WSLAY_CODE_PROTOCOL_ERROR);
            return;
        }
        if (!QUtf8StringView(controlPayload_.sliced(std::min<qsizetype>(2, controlPayload_.size()))).isValidUtf8()) {
            fail(WSLAY_CODE_INVALID_FRAME_PAYLOAD_DATA);
            return;
        }
        queueControl(WSLAY_CONNECTION_CLOSE, controlPayload_.left(2));
        closeSent_ = true;
        failed_ = true;
        return;
    }
    default:
        break;
    }
    if (!frameFin_)
        return;
    inMessage_ = false;
    QByteArray message = std::exchange(message_, {});
    // Appending grew it in steps; what goes to the room holds its bytes only.
    message.squeeze();
    if (messageOpcode_ == WSLAY_TEXT_FRAME && !QUtf8StringView(message).isValidUtf8()) {
        fail(WSLAY_CODE_INVALID_FRAME_PAYLOAD_DATA);
        return;
    }
    if (!message.isEmpty())
        messages_.push_back(std::move(message));
}

void WebSocketTransport::fail(std::uint16_t code)
{
    const char payload[2] = {char(code >> 8), char(code)};
    queueControl(WSLAY_CONNECTION_CLOSE, QByteArrayView(payload, 2));
    closeSent_ = true;
    failed_ = true;
}

void WebSocketTransport::queueControl(std::uint8_t opcode, QByteArrayView payload)
{
    if (closeSent_)
        return;
    // A close is the last word: a pong owed goes before it.
    if (opcode == WSLAY_CONNECTION_CLOSE && pong_) {
        control_ += *pong_;
        pong_.reset();
    }
    control_ += frameHeader(opcode, payload.size());
    control_ += payload;
}

QByteArray WebSocketTransport::takeControl(bool outputWaits)
{
    // Answers go in the order they were owed; one taken now goes out
    // beside what else is due anyway.
    if (pong_ && (!outputWaits || !control_.isEmpty())) {
        control_ += *pong_;
        pong_.reset();
    }
    return std::exchange(control_, {});
}

std::size_t WebSocketTransport::heldBytes() const
{
    std::size_t held = inner_->heldBytes();
    for (const QByteArray *bytes : {&exchange_, &raw_, &message_, &controlPayload_, &control_})
        held += std::size_t(bytes->capacity());
    if (pong_)
        held += std::size_t(pong_->capacity());
    for (const QByteArray &message : messages_)
        held += std::size_t(message.capacity());
    return held + heldChunkBytes_;
}

// What was held goes first, in order: as it would have been queued for a
// plain client, after the opening's words and replay for a page.
std::optional<ReplayAsk> WebSocketTransport::replayAsk() const
{
    if (!positioned_ || opened_ || phase_ != Phase::Open)
        return std::nullopt;
    return ReplayAsk{resume_, joinedAfter_};
}

std::vector<QByteArray> WebSocketTransport::takeOpening(const ReplayCut *cut)
{
    if (opened_ || phase_ != Phase::Open || (positioned_ && !cut))
        return {};
    opened_ = true;
    std::vector<PageHistory::Entry> held = std::exchange(held_, {});
    heldChunkBytes_ = 0;
    // Small messages written out in runs; a large chunk is the buffer the
    // room relayed, shared, as a queue would hold it.
    std::vector<QByteArray> opening(1);
    const auto framed = [&](const QByteArray &line, const QByteArray &chunk) {
        const bool text = QUtf8StringView(chunk).isValidUtf8();
        opening.back() += frameHeader(text ? WSLAY_TEXT_FRAME : WSLAY_BINARY_FRAME, line.size() + chunk.size());
        opening.back() += line;
        if (chunk.size() < OutputQueue::kCopyBelow) {
            opening.back() += chunk;
            return;
        }
        opening.push_back(chunk);
        opening.emplace_back();
    };
    const auto whole = [&] {
        std::erase_if(opening, [](const QByteArray &piece) { return piece.isEmpty(); });
        return std::move(opening);
    };
    if (!positioned_) {
        for (const PageHistory::Entry &entry : held)
            framed({}, entry.chunk);
        return whole();
    }
    const PageProtocol::Opening plan = PageProtocol::openingFor(resume_, joinedAfter_, *cut, std::move(held));
    for (const QByteArray &word : plan.words)
        framed(word, {});
    for (const PageHistory::Entry &entry : plan.chunks)
        framed(PageProtocol::chunkLine(entry.position), entry.chunk);
    covered_ = plan.covered;
    return whole();
}

std::optional<QByteArray> WebSocketTransport::messageHeader(const QByteArray &chunk)
{
    const std::uint64_t position = DeliveryPositions::of(chunk).value_or(0);
    if (!opened_) {
        held_.push_back({position, chunk});
        heldChunkBytes_ += std::size_t(chunk.size()) + PageHistory::kEntryCost;
        return std::nullopt;
    }
    if (positioned_) {
        if (position <= covered_)
            return std::nullopt; // the opening had it
        const QByteArray line = PageProtocol::chunkLine(position);
        return frameHeader(QUtf8StringView(chunk).isValidUtf8() ? WSLAY_TEXT_FRAME : WSLAY_BINARY_FRAME,
                           line.size() + chunk.size())
            + line;
    }
    // The relay hands every client the same chunk: one check of its bytes
    // serves all the browsers in the room. The chunk held here keeps its
    // buffer alive, so an equal address is the same bytes.
    static thread_local QByteArray lastChunk;
    static thread_local QByteArray lastHeader;
    if (chunk.constData() != lastChunk.constData() || chunk.size() != lastChunk.size() || lastChunk.isNull()) {
        lastChunk = chunk;
        lastHeader = frameHeader(QUtf8StringView(chunk).isValidUtf8() ? WSLAY_TEXT_FRAME : WSLAY_BINARY_FRAME,
                                 chunk.size());
    }
    return lastHeader;
}

Transfer WebSocketTransport::send(int fd, const char *data, qsizetype size)
{
    return inner_->send(fd, data, size);
}

Transfer WebSocketTransport::send(int fd, const iovec *parts, int count)
{
    return inner_->send(fd, parts, count);
}

bool WebSocketTransport::probe()
{
    if (phase_ != Phase::Open)
        return true;
    if (awaitingPong_)
        return false;
    awaitingPong_ = true;
    queueControl(WSLAY_PING, {});
    return true;
}

void WebSocketTransport::closing(int fd, bool atMessageBoundary) noexcept
{
    if (phase_ == Phase::Open && atMessageBoundary && !closeSent_) {
        // 1001: the hub is going away. One try, like close_notify after it.
        const QByteArray frame = frameHeader(WSLAY_CONNECTION_CLOSE, 2) + QByteArray("\x03\xe9", 2);
        (void)inner_->send(fd, frame.constData(), frame.size());
        closeSent_ = true;
    }
    inner_->closing(fd, atMessageBoundary);
}

#pragma once

#include "PageHistory.h"
#include "PageProtocol.h"
#include "Transport.h"
#include "WebHosts.h"

#include <QByteArray>

#include <deque>
#include <memory>
#include <optional>
#include <vector>

typedef struct wslay_frame_context *wslay_frame_context_ptr;

// Who may open a WebSocket from a page: pages of the hub's own origin (the
// Host the request names, over the endpoint's scheme) and those listed;
// and the hosts a request may name at all.
struct WebOrigins {
    bool secure = false;
    std::vector<QByteArray> allowed;
    WebHosts hosts;
};

// A browser's connection: over plain TCP or TLS (`inner`), an HTTP request
// first, answered with a page (and closed) or with the WebSocket upgrade;
// then RFC 6455 frames, read with wslay. Each complete message, text or
// binary, fragmented or not, is one chunk; each chunk sent is one message,
// text when it is UTF-8, binary otherwise. Frames from the client must be
// masked (else 1002); a message over kMaxMessage closes with 1009, a text
// message that is not UTF-8 with 1007. Pings are answered; probe() pings.
//
// A client that asks for the page's subprotocol (PageProtocol.h) is given
// positions and, first, the chunks it missed, from the room's cut of its
// history (replayAsk(), Replay.h). Until the connection takes the opening
// (takeOpening(), once open and, for such a page, with its cut), every
// chunk is held here: only then is it known how each is to be framed, and
// which the opening has already.
class WebSocketTransport final : public Transport {
public:
    static constexpr qsizetype kMaxMessage = 1 << 20;

    // On the room's thread, as the client is listed: what it joined after is
    // the history's head now.
    static TransportHandle make(TransportHandle inner, std::shared_ptr<const WebOrigins> origins,
                                std::uint64_t joinedAfter);

    void release() noexcept override;
    const char *name() const override;
    bool opensWithHandshake() const override { return true; }
    Handshake handshake(int fd) override;
    bool inputWaiting(int fd) const override;
    bool holdsInput() const override { return !messages_.empty(); }
    std::optional<char> firstWaiting(int fd) const override;
    Transfer receive(int fd, QByteArray &chunk, int limit) override;
    bool framesMessages() const override { return true; }
    std::optional<QByteArray> messageHeader(const QByteArray &chunk) override;
    Transfer send(int fd, const char *data, qsizetype size) override;
    Transfer send(int fd, const iovec *parts, int count) override;
    QByteArray takeControl(bool outputWaits) override;
    std::optional<ReplayAsk> replayAsk() const override;
    std::vector<QByteArray> takeOpening(const ReplayCut *cut) override;
    std::size_t heldBytes() const override;
    bool probe() override;
    bool lastWordSaid() const override { return closeSent_; }
    void closing(int fd, bool atMessageBoundary) noexcept override;

private:
    enum class Phase : std::uint8_t { Secure, Request, Respond, Open };

    WebSocketTransport(TransportHandle inner, std::shared_ptr<const WebOrigins> origins, std::uint64_t joinedAfter);
    ~WebSocketTransport();
    void answer(QByteArrayView request, int fd);
    // Reads what the socket has and turns it into messages and control.
    bool fill(int fd);
    void decode();
    void frameStarted(const struct wslay_frame_iocb &frame);
    void frameEnded();
    void fail(std::uint16_t code);
    void queueControl(std::uint8_t opcode, QByteArrayView payload);
    static ssize_t pull(std::uint8_t *buffer, std::size_t length, int flags, void *self);

    TransportHandle inner_;
    std::shared_ptr<const WebOrigins> origins_;
    Phase phase_ = Phase::Secure;
    Handshake outcome_ = Handshake::Done;
    QByteArray exchange_; // the request as it arrives, then the answer
    qsizetype answered_ = 0;

    wslay_frame_context_ptr frames_ = nullptr;
    QByteArray raw_; // read, not yet framed
    qsizetype rawAt_ = 0;
    // The frame being read: its opcode, payload still to come, and the
    // message (or control payload) it belongs to.
    std::uint8_t frameOpcode_ = 0;
    bool frameFin_ = false;
    bool inFrame_ = false;
    std::uint64_t frameLeft_ = 0;
    std::uint8_t messageOpcode_ = 0;
    bool inMessage_ = false;
    QByteArray message_;
    QByteArray controlPayload_;
    std::deque<QByteArray> messages_;
    QByteArray control_;
    // The answer to the latest ping, while output waits (RFC 6455 5.5.3:
    // only the most recent ping needs one).
    std::optional<QByteArray> pong_;
    bool failed_ = false;    // the peer broke the protocol, or went
    bool closeSent_ = false;
    bool awaitingPong_ = false;

    std::uint64_t joinedAfter_ = 0;
    bool positioned_ = false; // the page's subprotocol was agreed
    std::optional<PageProtocol::Resume> resume_;
    bool opened_ = false; // the opening was taken
    std::vector<PageHistory::Entry> held_; // chunks delivered before it was
    std::size_t heldChunkBytes_ = 0;
    // Chunks up to here went in the opening.
    std::uint64_t covered_ = 0;
};

#pragma once

#include "ClusterSettings.h"
#include "LinkEvent.h"
#include "Mailbox.h"
#include "StreamSettings.h"

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The room's link to NATS JetStream: one connection, the room's stream,
// asynchronous publishes of the hub's chunks and an ordered consumer of
// the whole stream.
//
// The stream "trelvana-ROOM" holds two subjects: trelvana.ROOM.chunks, every
// chunk any hub read from a client (history requests included), each with
// a Nats-Msg-Id of the publishing hub's own id and the publish's number,
// so that one sent again after a lost acknowledgement is dropped as a
// duplicate; and trelvana.ROOM.clears, the stream sequences of the chunks
// after which the log was empty, each with an id of its sequence, so that
// the hubs' copies of one clear point are one message. A hub that starts
// reads the stream from the last clear point on.
class NatsLink {
public:
    // Messages delivered and not yet taken by the room, at most: past them
    // the subscription's thread waits, and with it the server's flow
    // control, so a hub that lags holds the stream's messages in the
    // server, not in its own memory.
    static constexpr std::size_t kBacklog = 8192;
    // A publish not acknowledged within this is reported Failed.
    static constexpr std::int64_t kAckWaitMs = 2000;
    // How long a start waits for a JetStream cluster that cannot make the
    // stream yet (its servers still finding each other): replicas it
    // cannot hold are said after this.
    static constexpr std::chrono::seconds kClusterForming{10};

    // Connects; raises EClusterError when no server can be reached.
    NatsLink(const ClusterSettings &settings, Mailbox<LinkEvent> &events);
    // Waits a little for publishes still unacknowledged, then closes.
    ~NatsLink();
    NatsLink(const NatsLink &) = delete;
    NatsLink &operator=(const NatsLink &) = delete;

    // Creates the room's stream if there is none, with madeSettings().
    // Raises EClusterError.
    StreamState openStream();
    const StreamSettings &madeSettings() const { return made_; }
    // Delivers every message from stream sequence `from` on, in order, as
    // Message events; after a reconnection it goes on where it was.
    void follow(std::uint64_t from);
    // The room took `messages` Message events.
    void taken(std::size_t messages);

    // Sends a chunk as publish `number`; the outcome comes as an event.
    void publish(std::uint64_t number, const QByteArray &chunk);
    void markClear(std::uint64_t sequence);
    // The most a chunk may carry in one publish.
    qsizetype largestChunk() const;
    // The servers as they may be shown.
    QByteArray shownUrls() const { return shownUrls_; }

private:
    struct Library;          // the library's handles
    friend struct Callbacks; // the library calls back through it
    void post(LinkEvent event);
    // The server the link is on now, as it may be shown.
    QByteArray connectedUrl() const;
    // Why the stream could not be opened, after its name: ": ..." or
    // " with N replicas: ...".
    std::string whyNoStream(int status, int code) const;

    Mailbox<LinkEvent> &events_;
    std::unique_ptr<Library> nats_;
    QByteArray shownUrls_;
    QByteArray hubId_; // our publishes' ids begin with it
    QByteArray stream_, chunks_, clears_, everything_;
    StreamSettings made_;

    std::mutex backlogMutex_;
    std::condition_variable backlogRoom_;
    std::size_t backlog_ = 0;
    bool stopping_ = false;
};

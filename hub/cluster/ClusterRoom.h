#pragma once

#include "ClusterSettings.h"
#include "Mailbox.h"
#include "MessageLog.h"
#include "NatsLink.h"
#include "RoomStream.h"

#include <QObject>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class PageHistory;
class TServerClientWinSocket;
class TServerSocket;
class QTimer;

// This hub as one door of a room whose order one JetStream stream keeps
// (NatsLink.h). A chunk read from a client is not relayed here: it is
// published, and what the stream delivers, every hub's chunks in one
// order, is relayed to this hub's clients, the sender included, and
// answered where it is a history request. So every client of every hub
// receives the same bytes from the moment it joined.
//
// The log is a function of the stream: a log of the room's own, counted as
// the headless hub counts, decides where it is emptied, and the hub's log
// (what its history replies carry, the window's view) takes the same
// lines and is emptied with it. An operator's edit changes the hub's log
// alone, and so only what this hub's later replies carry.
//
// While the link is down, and after it came back or a publish failed until
// every chunk sent before is known to be held, no client is read: nothing
// read can be lost or overtaken by a later chunk. Flow control holds the stream's messages
// as it holds clients' chunks: none is relayed while it waits.
class ClusterRoom final : public QObject {
    Q_OBJECT
public:
    // Chunks published and not yet acknowledged, at most: past them the
    // hub reads no client until the stream has caught up.
    static constexpr std::size_t kPublishWindow = 1024;

    // Connects, reads the log from the stream and takes over the server's
    // reads. Raises EClusterError.
    ClusterRoom(TServerSocket &server, MessageLog &log, const ClusterSettings &settings, QObject *parent = nullptr);
    ~ClusterRoom() override;

    QByteArray room() const { return room_; }
    QByteArray shownUrls() const { return link_->shownUrls(); }

private:
    void clientRead(TServerClientWinSocket &client);
    void publish(const QByteArray &chunk);
    void receive(std::vector<LinkEvent> &events);
    void applyWaiting();
    // Logs the message; a chunk to relay joins `relayed`, sent by relay().
    void apply(const LinkEvent &message, std::vector<QByteArray> &relayed);
    void relay(std::vector<QByteArray> &chunks);
    void sendAgain();
    void updateReading();

    TServerSocket &server_;
    MessageLog &log_;
    QByteArray room_;
    // Before the link: its threads post here until it is gone.
    Mailbox<LinkEvent> events_;
    std::unique_ptr<NatsLink> link_;
    std::optional<RoomStream> stream_; // once the link says where to start
    std::deque<LinkEvent> waiting_; // delivered, not yet applied
    // The pages' history (none without the web endpoint), and the positions
    // of the chunks waiting to be relayed, one each.
    PageHistory *pages_ = nullptr;
    std::vector<std::uint64_t> relayedPositions_;
    std::map<std::uint64_t, QByteArray> unacknowledged_;
    std::vector<std::uint64_t> failed_; // to send again
    std::uint64_t published_ = 0;
    bool linkUp_ = true;
    // Since the link was lost or a publish failed, until nothing is
    // unacknowledged: no client is read meanwhile.
    bool recovering_ = false;
    bool failureReported_ = false;
    QTimer *applyLater_;
    QTimer *sendAgainLater_;
};

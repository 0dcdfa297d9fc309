#pragma once

#include "ListedConnections.h"
#include "ConnectionRoom.h"
#include "ConnectionTally.h"
#include "Doors.h"
#include "EventPoller.h"
#include "HandedOverReads.h"
#include "LocalShard.h"
#include "IoThreads.h"
#include "PageHistory.h"
#include "ReplayLine.h"
#include "RoomPolicies.h"
#include "ShardMessages.h"
#include "ShardRoom.h"
#include "SocketDescriptor.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class IoThread;
class TlsContext;
class TServerClientWinSocket;
struct sockaddr_storage;

// The server component: its doors (Doors.h), its connection list
// (ListedConnections.h), and the room that decides for every connection: who
// is admitted, what is read and when (the policies' holds, the pause, the
// history turn), what the relay's deliveries are, who is cut.
//
// A connection the admission policy refuses is reset as soon as it is
// accepted, never read and never listed; only the tally remembers it.
//
// Its clients are served on this thread (LocalShard), or spread over I/O
// threads (IoThreads.h, setIoThreads): each connection then belongs to
// one of them, which reads and writes it, while every decision stays here.
// Chunks come here in the order their reads are handed over, one read of a
// client at a time; the relay's deliveries go to every I/O thread in that
// one order, each sending them to its clients in list order, so every
// client receives the bytes, in the order, that this thread alone would
// have sent. Holds, cuts and the budget are decided here from the queue
// sizes the threads report.
class TServerWinSocket final : public QObject, private ShardRoom, private ConnectionRoom {
    Q_OBJECT
public:
    using ReadHandler = std::function<void(TServerClientWinSocket &)>;

    explicit TServerWinSocket(QObject *parent = nullptr);
    ~TServerWinSocket() override;

    // How many I/O threads serve the clients accepted from now on; 1 serves
    // them on this thread. Only while no client is listed.
    void setIoThreads(int count);
    int ioThreads() const { return threads_.empty() ? 1 : int(threads_.count()); }

    // Opens the plain endpoint (Listener.h says how). Raises ESocketError;
    // on failure the socket is closed again.
    void Listen(const QString &address, quint16 port);
    // Closes every connection, last first, then the listeners. The
    // connections are freed at once, or, while an event batch still holds
    // them, by the sweep after it.
    void Close();
    // Whether any endpoint is open; either may be alone.
    bool listening() const { return listeningPlain() || listeningTls() || listeningWeb(); }
    bool listeningPlain() const { return doors_.listeningPlain(); }
    // A second endpoint for TLS clients, who join the same list under the
    // same rules; `context` serves its handshakes. Raises ESocketError.
    void ListenTls(const QString &address, quint16 port, std::shared_ptr<TlsContext> context);
    bool listeningTls() const { return doors_.listeningTls(); }
    // For handshakes from now on; sessions already made keep theirs.
    void setTlsContext(std::shared_ptr<TlsContext> context) { doors_.setTlsContext(std::move(context)); }
    quint16 TlsPort() const { return doors_.tlsPort(); }
    // An endpoint for browsers: HTTP for the page, then WebSocket clients
    // in the same list under the same rules; over TLS when a TLS endpoint
    // is open (ListenTls first). `origins`: pages of other origins that may
    // open a WebSocket; `hosts`: the names requests may give the hub beside
    // its addresses and localhost (WebHosts.h); `history`: what is kept for
    // pages that come back (PageHistory.h). Raises ESocketError.
    void ListenWeb(const QString &address, quint16 port, std::vector<QByteArray> origins,
                   const std::vector<QByteArray> &hosts, PageHistory::Bounds history = {});
    bool listeningWeb() const { return doors_.listeningWeb(); }
    bool webIsSecure() const { return doors_.webIsSecure(); }
    quint16 WebPort() const { return doors_.webPort(); }
    // The chunks kept for the pages, and the positions they are given;
    // none without the web endpoint. The room records each delivery here
    // before it is sent (DeliveryPositions.h names its position).
    PageHistory *pageHistory() const { return pages_.get(); }

    int ActiveConnections() const { return connections_.count(); }
    // Raises EListError outside [0, ActiveConnections()).
    TServerClientWinSocket &Connections(int index) const { return connections_.at(index); }
    // Hands `data` to every connection in list order, to the shard or the
    // I/O threads that serve them: what a pass gives a client leaves in one
    // send at its end (Relay.h sends nothing itself to such a list).
    void deliver(const QByteArray &data);
    // The system's text form (inet_ntop) of the address the endpoints are
    // bound to: dotted decimal, or IPv6 such as "::"; empty without one.
    QString LocalAddress() const { return doors_.localAddress(); }
    // The plain endpoint's port; 0 without one.
    quint16 LocalPort() const { return doors_.plainPort(); }

    void setReadHandler(ReadHandler handler) { readHandler_ = std::move(handler); }
    // For connections accepted from now on.
    void setAdmission(AdmissionPolicy policy) { policies_.setAdmission(std::move(policy)); }
    const AdmissionPolicy &admission() const { return policies_.admission(); }

    // Since the hub started, for its metrics: connections accepted (past
    // the rules and limits) and those of them that closed before their
    // handshake was done (a certificate refused, a page served, a probe
    // gone), so that the clients admitted to the room are the difference,
    // less those still in their handshake; the bytes of connections that
    // have closed, and the relay's chunks in, chunks handed to the list's
    // connections, history replies.
    struct Totals {
        std::uint64_t accepted = 0;
        std::uint64_t closedInHandshake = 0;
        std::uint64_t closedBytesIn = 0;
        std::uint64_t closedBytesOut = 0;
        std::uint64_t chunksIn = 0;
        std::uint64_t chunksOut = 0;
        std::uint64_t historyReplies = 0;
    };
    const Totals &totals() const { return totals_; }
    // The relay took `chunk` from a client and handed what it made to every
    // connection in the list.
    void countRelay(const QByteArray &chunk, bool history)
    {
        if (chunk.isEmpty())
            return;
        ++totals_.chunksIn;
        totals_.chunksOut += std::uint64_t(ActiveConnections());
        totals_.historyReplies += history ? 1 : 0;
    }
    std::size_t memoryInUse() const { return policies_.memoryInUse(); }
    EventPoller::Clock::duration busyTime() const { return poller_.busyTime(); }
    // Refusals and cuts since the socket was made.
    const ConnectionTally &tally() const { return policies_.tally(); }

    // While paused, no client is read: their bytes wait in TCP, and they
    // stay connected. For a room whose chunks go elsewhere first (a
    // cluster's stream) while that cannot take them.
    void pauseReading(bool paused);
    // The room's own poller, for what else its thread is to watch.
    EventPoller &poller() { return poller_; }

    // Whether the hub takes chunks from everyone now (false while flow
    // control waits: then only light clients are read).
    bool takingChunks() const { return policies_.takingChunks(); }
    // `bytes` were sent or queued because of a chunk `client` sent: what
    // the pacing charges it (CostPacing.h).
    void chargeOutput(TServerClientWinSocket &client, std::size_t bytes) { policies_.charge(client, bytes); }
    // Relaying a history reply, begun at `started`, is charged: on this
    // thread alone it is sent now, so that its sending is in the charge; the
    // I/O threads time their part and report it.
    void chargeHistory(EventPoller::Clock::time_point started);

private:
    // ShardRoom
    void readable(TServerClientWinSocket &client) override;
    void queueGrew(TServerClientWinSocket &client) override { policies_.queueGrew(client); }
    void queueShrank(TServerClientWinSocket &client) override { policies_.queueShrank(client); }
    void cutting(TServerClientWinSocket &, CutReason reason) override { policies_.cutting(reason); }
    void handshakeFailed(TServerClientWinSocket &) override { policies_.refused(Refusal::Handshake); }
    void replayWanted(TServerClientWinSocket &client, ReplayAsk ask) override;
    void closed(TServerClientWinSocket &client) override;
    // ConnectionRoom
    QByteArray takeArrival(TServerClientWinSocket &client) override;
    std::optional<char> firstArrival(const TServerClientWinSocket &client) const override;
    void readingUnheld(TServerClientWinSocket &client) override;
    void requestCut(TServerClientWinSocket &client, CutReason reason) override;
    void requestClose(TServerClientWinSocket &client) override;

    void admit(SocketDescriptor socket, const sockaddr_storage &peer, Doors::Kind door);
    // Before the sweep frees the clients `chosen` says: the room's lines
    // and the local shard forget them.
    void forgetSwept(const ListedConnections::Chosen &chosen);
    // Frees a client here, or has its I/O thread free it there: the thread
    // may still hold commands that name it, all carried out before this one.
    void free(std::unique_ptr<TServerClientWinSocket> client);
    void freeAll();

    // The side here of clients on I/O threads.
    void receiveEvents(std::vector<RoomEvent> &events);
    void readArrivals(TServerClientWinSocket &client);
    void readArrivalsSoon(TServerClientWinSocket &client);
    void readUnheld();
    void command(TServerClientWinSocket &client, ShardCommand command);

    // Cuts the page's replay from the history and hands it over, in its turn.
    void replay(TServerClientWinSocket &client, const ReplayAsk &ask);

    EventPoller poller_;
    RoomPolicies policies_{poller_};
    // Pages waiting for their replay, which is cut from pages_ in their turn.
    ReplayLine replays_{policies_, [this](TServerClientWinSocket &client, const ReplayAsk &ask) { replay(client, ask); }};
    std::shared_ptr<PageHistory> pages_;
    // Served on this thread: its shard. On I/O threads: the bridge to them.
    LocalShard localShard_{poller_, *this};
    IoThreads threads_{poller_, *this, [this](std::vector<RoomEvent> &events) { receiveEvents(events); }};
    // Declared after what its sweep frees into.
    ListedConnections connections_;
    ReadHandler readHandler_;
    Doors doors_{poller_, [this](SocketDescriptor socket, const sockaddr_storage &peer, Doors::Kind door) {
                     admit(std::move(socket), peer, door);
                 }};
    // The number the next connection is known by in the operator's list.
    std::uint64_t nextId_ = 1;
    Totals totals_;
    // Clients whose read handler is running, outermost first. A handler that
    // opens a modal box has not read its data yet when the box's loop asks
    // again: such a client's reading is held until its handler has returned.
    std::vector<TServerClientWinSocket *> reading_;

    // The chunks handed over by clients on I/O threads, not all taken yet,
    // each read on its client (handedOver()).
    HandedOverReads arrivals_;
    // Clients on I/O threads given back their reading with chunks still to
    // take, each marked (roomMark) while it is here; one that closed stays
    // until it is read (nothing) or swept.
    std::vector<TServerClientWinSocket *> unheld_;
    PostOnce readingUnheld_{this, [this] { readUnheld(); }};
    // The I/O threads' reports still due on the history replies sent, and
    // the history requests that wait for them, first come first.
    int historyReportsDue_ = 0;
    std::vector<TServerClientWinSocket *> historyWaiting_;
    // While Close() takes what the threads said as they closed their
    // clients: what arrived then goes unread.
    bool closing_ = false;
    // pauseReading(), and the clients it holds, to be given back together.
    bool readingPaused_ = false;
    std::vector<TServerClientWinSocket *> pausedClients_;
};

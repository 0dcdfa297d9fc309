#pragma once

// Clients of a hub that runs in another process, all driven by one epoll
// loop on the test's thread, so no client ever blocks the others. Every
// client reads whatever arrives, unless it is told to stall or to read at a
// given pace, and sends its outbox as its socket takes it. What a client
// receives goes into a digest, to a callback, and into `stream` when the
// client keeps it.

#include <QByteArray>
#include <QCryptographicHash>

#include <functional>
#include <memory>
#include <vector>

struct PeerOptions {
    int receiveBuffer = 0; // > 0 shrinks SO_RCVBUF before connecting
    bool stalled = false;  // never reads
    bool keep = false;     // keeps everything it receives in `stream`
    bool waitForConnect = true; // false: connect in the background
    // > 0: reads at most readPiece bytes at a time, at this many bytes a
    // second on average (a slow reader), instead of whatever arrives.
    qint64 readRate = 0;
    qsizetype readPiece = 64 << 10;
    bool noDelay = false; // TCP_NODELAY: each send leaves as its own segment
    // > 0: the segment size this client announces (TCP_MAXSEG). The kernel
    // sizes its send buffer towards a peer by the peer's segment size, so a
    // small one keeps what the kernel holds for a client that never reads
    // small, and what the hub holds for it begins at once.
    int maxSegment = 0;
};

class PeerSet {
public:
    struct Peer {
        int fd = -1;
        PeerOptions options;
        bool connected = false;
        bool ended = false;    // end of stream, a reset, or a failed send
        int error = 0;         // errno of what ended it; 0 for an orderly end
        qint64 received = 0;
        QByteArray stream;
        QByteArray outbox;
        qsizetype outboxDone = 0;
        std::function<void(QByteArrayView)> onData;
        QCryptographicHash digest{QCryptographicHash::Sha1};
        qint64 nextReadNs = 0; // a paced reader's next read, on the steady clock
    };

    explicit PeerSet(quint16 port);
    ~PeerSet();
    PeerSet(const PeerSet &) = delete;
    PeerSet &operator=(const PeerSet &) = delete;

    // Index of the new client, or -1 when the connection could not be made.
    int connect(const PeerOptions &options = {});
    Peer &operator[](int index) { return *peers_[std::size_t(index)]; }
    int size() const { return int(peers_.size()); }

    // Queues data behind whatever the client still has to send.
    void send(int index, const QByteArray &data);
    bool outboxEmpty(int index) { return (*this)[index].outbox.size() == (*this)[index].outboxDone; }
    // Sends and pumps until the client's socket has taken all of it.
    bool sendAll(int index, const QByteArray &data, int timeoutMs = 20000);

    void close(int index);         // FIN
    void reset(int index);         // RST: SO_LINGER with a zero timeout
    void shutdownWrite(int index); // half-close; the client goes on reading
    void resume(int index);        // a stalled client starts reading

    // One round of the loop: waits at most waitMs for any client to be ready.
    void pump(int waitMs = 5);
    // Pumps until pred() holds or the time is up; returns pred().
    bool pumpUntil(const std::function<bool()> &pred, int timeoutMs = 10000);

private:
    void watch(int index);
    void readFrom(Peer &peer, qsizetype limit);
    void readPaced();
    int untilPacedRead(int waitMs) const;
    void writeTo(Peer &peer);
    void end(Peer &peer, int error);

    quint16 port_;
    int epollFd_;
    std::vector<std::unique_ptr<Peer>> peers_;
    std::vector<int> paced_;
};

#pragma once

#include "ConnectionShard.h"
#include "Mailbox.h"
#include "ShardMessages.h"

#include <vector>

// The clients one I/O thread serves. It reads them and hands the chunks to
// the room with everything else it has to say, a pass at a time, through
// the room's mailbox; a client that handed chunks over reads nothing more
// until the room says Resume, so the room sees every client's chunks in
// order and at most one read of each at a time. The room's commands come
// back, in its order, through carryOut().
class ThreadShard final : public ConnectionShard {
    Q_OBJECT
public:
    // `room`: what its clients ask of the room, on the room's thread;
    // `toRoom`: the room's mailbox.
    ThreadShard(EventPoller &poller, ConnectionRoom &room, Mailbox<RoomEvent> &toRoom, QObject *parent = nullptr);

    // The commands of the room, in its order.
    void carryOut(std::vector<ShardCommand> &commands);
    // What the pass has to tell the room goes to it.
    void passDone() override;

private:
    void readable(TServerClientWinSocket &client) override;
    void queueGrew(TServerClientWinSocket &client) override;
    void queueShrank(TServerClientWinSocket &client) override;
    void cutting(TServerClientWinSocket &client, CutReason reason) override;
    void handshakeFailed(TServerClientWinSocket &client) override;
    void replayWanted(TServerClientWinSocket &client, ReplayAsk ask) override;
    void reportClosed(TServerClientWinSocket &client) override;

    void tell(RoomEvent event);
    void noteMove(TServerClientWinSocket &client, std::uint8_t move);
    void sendSoon();
    void sendToRoom();
    void flushBehind();

    Mailbox<RoomEvent> &toRoom_;
    // What this pass has to tell the room, and the clients whose queue
    // moved (their owner marks say how; one that closed is passed over).
    std::vector<RoomEvent> outbox_;
    std::vector<TServerClientWinSocket *> moved_;
    // Sent at the end of the poller's pass (passDone), or, outside one (a
    // timer, a posted flush), on the loop's next turn: a post within a pass
    // would cost the thread a wake-up of its own and one more loop turn.
    PostOnce sending_{this, [this] { sendToRoom(); }};
    // Flushes the queues of clients behind, as the room's flow checks do
    // for the clients on its own thread (FlowControl::clientsBehind).
    QTimer *behindFlushes_;
};

#pragma once

#include <QByteArray>

#include <cstddef>
#include <memory>
#include <vector>

class TServerClientWinSocket;

// The chunks of one read a client on an I/O thread handed over, not all
// taken yet; the client points at it while it waits (handedOver()).
struct HandedOverRead {
    std::vector<QByteArray> chunks;
    std::size_t next = 0;
    bool complete = false; // the read's last chunk is here
    TServerClientWinSocket *client = nullptr;
};

// The room's reads waiting to be taken, lent to clients and taken back when
// drained: a read costs no allocation once there are as many as ever waited
// at once, and an idle client costs one pointer, not a table entry.
class HandedOverReads {
public:
    HandedOverRead &lend(TServerClientWinSocket &client);
    // `read` is the client's no more (it is set to point at none).
    void takeBack(HandedOverRead &read);
    // Every read lent is taken back, its chunks dropped.
    void takeBackAll();

private:
    std::vector<std::unique_ptr<HandedOverRead>> reads_;
    std::vector<HandedOverRead *> spare_;
};

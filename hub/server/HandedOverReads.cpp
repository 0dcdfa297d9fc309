/*
 * Pools reads: reads_ owns them all, spare_ points at those not lent, and a set client pointer
 * marks a lent one, which is how takeBackAll finds it.
 */
#include "HandedOverReads.h"

#include "TServerClientWinSocket.h"

HandedOverRead &HandedOverReads::lend(TServerClientWinSocket &client)
{
    if (spare_.empty()) {
        reads_.push_back(std::make_unique<HandedOverRead>());
        spare_.push_back(reads_.back().get());
    }
    HandedOverRead &read = *spare_.back();
    spare_.pop_back();
    read.client = &client;
    client.setHandedOver(&read);
    return read;
}

void HandedOverReads::takeBack(HandedOverRead &read)
{
    // The client is told first, while read.client still names it.
    read.client->setHandedOver(nullptr);
    read.client = nullptr;
    read.chunks.clear(); // its capacity stays for the next read
    read.next = 0;
    read.complete = false;
    spare_.push_back(&read);
}

void HandedOverReads::takeBackAll()
{
    for (const std::unique_ptr<HandedOverRead> &read : reads_) {
        if (read->client != nullptr)
            takeBack(*read);
    }
}

#pragma once

#include "ESocketError.h"
#include "EventPoller.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <iterator>
#include <mutex>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>
#include <vector>

// Batches of messages from any thread to the one thread whose poller
// watches the mailbox. A sender hands over a whole batch (a pass's worth)
// under one lock, so a message costs its slot, not a lock or a wake-up;
// the reader is woken only when the mailbox was empty. Handing over is the
// only synchronisation between the threads: whatever a sender wrote before
// posting, the reader sees after taking.
template <typename Message>
class Mailbox final : public PollTarget {
public:
    Mailbox() : wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    {
        if (wake_ < 0)
            throw ESocketError::fromErrno(errno, "eventfd");
    }
    ~Mailbox() { ::close(wake_); }
    Mailbox(const Mailbox &) = delete;
    Mailbox &operator=(const Mailbox &) = delete;

    // The reader's thread: watch it with `poller`; `handler` is given each
    // batch in the order it was posted.
    void watch(EventPoller &poller, std::function<void(std::vector<Message> &)> handler)
    {
        handler_ = std::move(handler);
        poller.add(wake_, EPOLLIN, this);
    }

    // Any thread; `batch` is left empty.
    void post(std::vector<Message> &batch)
    {
        if (batch.empty())
            return;
        bool wasEmpty;
        {
            const std::lock_guard lock(mutex_);
            wasEmpty = messages_.empty();
            if (wasEmpty)
                messages_.swap(batch);
            else
                std::move(batch.begin(), batch.end(), std::back_inserter(messages_));
        }
        batch.clear();
        if (wasEmpty) {
            const std::uint64_t one = 1;
            (void)!::write(wake_, &one, sizeof one); // a full counter has woken the reader already
        }
    }

    // The reader's thread: what waits now, without waiting for a wake-up.
    void takeAll()
    {
        std::uint64_t count;
        (void)!::read(wake_, &count, sizeof count);
        // The mailbox gets the spare buffer for the batch it gives, and the
        // batch's buffer is the next spare: the buffers go round between the
        // senders, the mailbox and the reader, none freed, so no thread's
        // cache fills with blocks that another thread allocated.
        std::vector<Message> batch = std::move(spare_);
        batch.clear();
        {
            const std::lock_guard lock(mutex_);
            batch.swap(messages_);
        }
        if (!batch.empty())
            handler_(batch);
        batch.clear();
        if (batch.capacity() > spare_.capacity()) // a nested take kept a smaller one
            spare_.swap(batch);
    }

private:
    void onEvents(std::uint32_t) override { takeAll(); }

    int wake_;
    std::mutex mutex_;
    std::vector<Message> messages_;
    // The reader's: the buffer the mailbox gets at the next take.
    std::vector<Message> spare_;
    std::function<void(std::vector<Message> &)> handler_;
};

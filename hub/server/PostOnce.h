#pragma once

#include <QObject>

#include <functional>
#include <utility>

// Work that is asked for any number of times and runs once, on the loop's
// next turn, with whatever was asked for by then. The work may be run
// directly too; a turn already posted then finds less to do.
class PostOnce final {
public:
    PostOnce(QObject *context, std::function<void()> work) : context_(context), work_(std::move(work)) {}
    PostOnce(const PostOnce &) = delete;
    PostOnce &operator=(const PostOnce &) = delete;

    void post()
    {
        if (posted_)
            return;
        posted_ = true;
        // Dropped with the context: the work is its.
        QMetaObject::invokeMethod(
            context_,
            [this] {
                posted_ = false;
                work_();
            },
            Qt::QueuedConnection);
    }
    bool posted() const { return posted_; }

private:
    QObject *context_;
    std::function<void()> work_;
    bool posted_ = false;
};

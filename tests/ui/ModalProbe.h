#pragma once

// Modal boxes run their own event loop, so a test can look at one only from
// inside that loop: run() arms a timer that finds the box, hands it to the
// inspector and makes sure it closes, so that a test never hangs on a box.

#include <QApplication>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <functional>

class ModalProbe {
public:
    using Inspector = std::function<void(QMessageBox *box)>;

    explicit ModalProbe(Inspector inspector = {}) : inspector_(std::move(inspector))
    {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] { look(); });
        timer_.start();
    }

    // How many boxes opened while the probe was armed.
    int opened() const { return opened_; }

private:
    void look()
    {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || box == seen_ || !box->isVisible())
            return;
        seen_ = box;
        ++opened_;
        if (inspector_)
            inspector_(box);
        // Whatever the inspector did or failed to do, the box goes.
        if (seen_ && seen_->isVisible())
            seen_->reject();
    }

    Inspector inspector_;
    QTimer timer_;
    QPointer<QMessageBox> seen_;
    int opened_ = 0;
};

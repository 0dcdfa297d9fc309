/*
 * Places a window by a rule for its outer rectangle and repeats that as its frame becomes known.
 * Window events and a repeating timer both lead to checkFrame, which places again only for a frame
 * that differs from the last one used. Each such placement restarts the one-shot timer that
 * finally ends the watch.
 */
#include "OuterGeometry.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>

namespace {

QMargins frameOf(const QWidget &window)
{
    const QRect inner = window.geometry();
    const QRect outer = window.frameGeometry();
    return {inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
            outer.bottom() - inner.bottom()};
}

} // namespace

OuterGeometry::OuterGeometry(QWidget *window, Rule rule)
    : QObject(window), window_(window), rule_(std::move(rule)), frameCheck_(new QTimer(this)),
      watchEnd_(new QTimer(this))
{
    frameCheck_->setInterval(kFrameCheckMs);
    connect(frameCheck_, &QTimer::timeout, this, &OuterGeometry::checkFrame);
    watchEnd_->setSingleShot(true);
    connect(watchEnd_, &QTimer::timeout, this, &OuterGeometry::stopWatching);
    place(placedFrame_ = frameOf(*window_));
    window_->installEventFilter(this);
    // A window already visible may send no Show event to start the watch.
    if (window_->isVisible())
        startWatching();
}

QSize OuterGeometry::outerSize(const QWidget &window, const QMargins &frame)
{
    return window.size().grownBy(frame);
}

bool OuterGeometry::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (watched == window_ && (type == QEvent::Show || type == QEvent::Move || type == QEvent::Resize)) {
        if (type == QEvent::Show)
            startWatching();
        checkFrame();
    }
    return QObject::eventFilter(watched, event);
}

void OuterGeometry::checkFrame()
{
    const QMargins frame = frameOf(*window_);
    if (frame == placedFrame_ || frame.isNull() || window_->windowState() != Qt::WindowNoState)
        return;
    // Stored before placing, because the resize and move can lead back here through the event
    // filter and must then find the frame unchanged.
    placedFrame_ = frame;
    place(frame);
    watchEnd_->start(kFrameSettleMs);
}

void OuterGeometry::startWatching()
{
    frameCheck_->start();
    watchEnd_->start(placedFrame_.isNull() ? kFrameWatchMs : kFrameSettleMs);
}

void OuterGeometry::stopWatching()
{
    frameCheck_->stop();
    window_->removeEventFilter(this);
}

void OuterGeometry::place(const QMargins &frame)
{
    const QRect outer = rule_(frame);
    // A 300 by 200 outer rectangle with margins 4, 24, 4, 4 leaves 292 by 172 inside, while move
    // takes the frame's own corner.
    window_->resize(outer.size().shrunkBy(frame));
    window_->move(outer.topLeft());
}

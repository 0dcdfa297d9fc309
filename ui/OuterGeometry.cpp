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
    : QObject(window), window_(window), rule_(std::move(rule)), frameCheck_(new QTimer(this))
{
    frameCheck_->setInterval(kFrameCheckMs);
    connect(frameCheck_, &QTimer::timeout, this, &OuterGeometry::checkFrame);
    place(frameOf(*window_));
    window_->installEventFilter(this);
    if (window_->isVisible())
        frameCheck_->start();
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
            frameCheck_->start();
        checkFrame();
    }
    return QObject::eventFilter(watched, event);
}

void OuterGeometry::checkFrame()
{
    const QMargins frame = frameOf(*window_);
    if (frame.isNull() && ++frameChecks_ < kFrameChecks)
        return;
    frameCheck_->stop();
    window_->removeEventFilter(this);
    if (!frame.isNull() && window_->windowState() == Qt::WindowNoState)
        place(frame);
}

void OuterGeometry::place(const QMargins &frame)
{
    const QRect outer = rule_(frame);
    window_->resize(outer.size().shrunkBy(frame));
    window_->move(outer.topLeft());
}

#include "OuterGeometry.h"

#include <QEvent>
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

OuterGeometry::OuterGeometry(QWidget *window, const QRect &outer) : QObject(window), window_(window), outer_(outer)
{
    fit(frameOf(*window_));
    window_->installEventFilter(this);
}

bool OuterGeometry::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    if (watched == window_ && (type == QEvent::Show || type == QEvent::Move || type == QEvent::Resize)) {
        const QMargins frame = frameOf(*window_);
        if (!frame.isNull()) {
            window_->removeEventFilter(this);
            if (window_->windowState() == Qt::WindowNoState)
                fit(frame);
        }
    }
    return QObject::eventFilter(watched, event);
}

void OuterGeometry::fit(const QMargins &frame)
{
    window_->resize(outer_.width() - frame.left() - frame.right(), outer_.height() - frame.top() - frame.bottom());
    window_->move(outer_.topLeft());
}

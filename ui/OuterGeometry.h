#pragma once

#include <QMargins>
#include <QObject>
#include <QRect>

class QWidget;

// Places a window at a stored outer rectangle, frame included. Qt sizes a
// window without its frame, and the frame's size is known only once the
// window system has framed the window; the inner size is then set again, so
// that the frame keeps the stored size. Later resizes are the operator's.
class OuterGeometry final : public QObject {
    Q_OBJECT
public:
    OuterGeometry(QWidget *window, const QRect &outer);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void fit(const QMargins &frame);

    QWidget *window_;
    QRect outer_;
};

#pragma once

#include <QMargins>
#include <QObject>
#include <QRect>

#include <functional>

class QTimer;
class QWidget;

// Places a top-level window by its outer rectangle, frame included. Qt sizes
// and centres a window without its frame, whose size is known only once the
// window system has framed the window; the window is then placed again, so
// that its frame stands where the rule says. Later moves are the operator's.
//
// A window manager may frame a window without moving its inside, and then
// Qt tells nothing; so after showing, the frame is also looked for a
// frame-time apart, for a bounded while. While a window is being framed, Qt
// can report a frame of the right size that does not yet surround the
// inside (all of it below and right of it); a placement by that frame lands
// off by the frame's top and left. So the window is placed again whenever
// its frame changes, until the frame has kept still for a while, or, where
// no frame comes (no window manager), for a longer while after showing. A
// move by the operator keeps the frame, and is left alone.
class OuterGeometry final : public QObject {
    Q_OBJECT
public:
    // Where the frame goes, given the frame's margins (none yet, at first).
    using Rule = std::function<QRect(const QMargins &frame)>;

    OuterGeometry(QWidget *window, Rule rule);

    // The window's outer size for a frame: the size it has plus the frame.
    static QSize outerSize(const QWidget &window, const QMargins &frame);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    static constexpr int kFrameCheckMs = 10;
    static constexpr int kFrameWatchMs = 10000; // unframed, after showing
    static constexpr int kFrameSettleMs = 1000; // framed, after the last change

    void checkFrame();
    void startWatching();
    void stopWatching();
    void place(const QMargins &frame);

    QWidget *window_;
    Rule rule_;
    QTimer *frameCheck_;
    QTimer *watchEnd_;
    QMargins placedFrame_;
};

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
// Qt tells nothing; so after showing, the frame is also looked for a few
// times a frame-time apart, for a bounded while.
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
    static constexpr int kFrameChecks = 200;

    void checkFrame();
    void place(const QMargins &frame);

    QWidget *window_;
    Rule rule_;
    QTimer *frameCheck_;
    int frameChecks_ = 0;
};

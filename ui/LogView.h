#pragma once

#include "MessageLog.h"

#include <QFont>
#include <QObject>

class QColor;
class QPlainTextEdit;
class QTimer;

// Memo1 as a view of the hub's log, which stays the one copy of the text.
//
// The log takes each chunk at once; the view catches up in one insertion per
// refresh, since inserting into the editor costs far more than relaying a
// chunk. Invariant: the view holds decodeLog() of the log's first shown_
// bytes (its document's heldText(), see ShownText.h), and those bytes have
// not changed since: the only changes below shown_ are the operator's own
// edits, which reach the log as they are made, and a clear, which empties the
// view at once.
//
// Before any input can edit the view it is brought up to date, so an edit
// lands in the log exactly where the operator saw it. The log counts its
// lines with the view's font and wrap width, measured again when the view is
// resized or given another font.
class LogView final : public QObject {
    Q_OBJECT
public:
    // rowCap: a line count at which the log is cleared anyway.
    LogView(MessageLog &log, QPlainTextEdit *view, qsizetype rowCap, QObject *parent = nullptr);
    ~LogView() override;

    void catchUp();
    bool upToDate() const;

    // The view refreshes at most this often (30 times a second) while
    // chunks keep coming, and less often when refreshing costs more than a
    // share of the thread: after a refresh that took t, the next waits at
    // least kCostFactor * t, so that refreshing takes at most a 51st of the
    // thread. A refresh of chat lines takes about a millisecond and keeps
    // the full rate; one that shows the end of one long word lays all of it
    // out, in time that grows with the square of its length (4-6 ms for
    // 8 KB, the relay's chunks in a flood), and is then shown 4 times a
    // second instead of taking 5% from the relay.
    static constexpr int kRefreshMs = 33;
    static constexpr int kCostFactor = 50;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void logChanged(const MessageLog::Change &change);
    void clearView();
    void viewChanged(int position, int added);
    void normalise(const QString &text, int from, int to, int caret);
    void measure();
    QColor muted() const; // the colour of placeholders
    template <typename Edit>
    void editQuietly(Edit &&edit);

    MessageLog &log_;
    QPlainTextEdit *view_;
    QTimer *refresh_;
    qsizetype rowCap_;
    qsizetype shown_ = 0;
    qreal measuredWidth_ = -1;
    QFont measuredFont_;
    bool mirroring_ = false; // a change being copied from log to view or back: not to be copied again
};

#include "LogView.h"

#include "LogCodec.h"
#include "ShownText.h"
#include "ViewLineCounter.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QPlainTextEdit>
#include <QScopedValueRollback>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

// Input that can edit the view or pick a place in it.
bool mayEdit(QEvent::Type type)
{
    switch (type) {
    case QEvent::KeyPress:
    case QEvent::InputMethod:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::DragEnter:
    case QEvent::Drop:
    case QEvent::ContextMenu:
        return true;
    default:
        return false;
    }
}

} // namespace

LogView::LogView(MessageLog &log, QPlainTextEdit *view, qsizetype rowCap, QObject *parent)
    : QObject(parent), log_(log), view_(view), refresh_(new QTimer(this)), rowCap_(rowCap)
{
    refresh_->setSingleShot(true);
    refresh_->setInterval(kRefreshMs);
    connect(refresh_, &QTimer::timeout, this, &LogView::catchUp);
    log_.setChangeListener([this](const MessageLog::Change &change) { logChanged(change); });
    connect(view_->document(), &QTextDocument::contentsChange, this,
            [this](int position, int, int added) { viewChanged(position, added); });
    view_->installEventFilter(this);
    view_->viewport()->installEventFilter(this);
    measure();
    clearView();
    catchUp();
}

LogView::~LogView()
{
    log_.setChangeListener({});
}

bool LogView::upToDate() const
{
    return shown_ == log_.text().size();
}

void LogView::catchUp()
{
    refresh_->stop();
    if (upToDate())
        return;
    QElapsedTimer cost;
    cost.start();
    // The shown text's last line is decoded again together with the new
    // bytes: an edit may have taken away the line break that ended it.
    QTextDocument *document = view_->document();
    const QTextBlock last = document->lastBlock();
    const qsizetype lastLineStart = shown_ - encodedSize(heldText(last));
    QTextCursor cursor(document);
    cursor.setPosition(last.position());
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    editQuietly([&] { insertShown(cursor, decodeLog(QByteArrayView(log_.text()).sliced(lastLineStart)), muted()); });
    shown_ = log_.text().size();
    // As after every append: the caret stands after the inserted text.
    // Showing it lays out the lines around it, most of what a refresh costs.
    view_->setTextCursor(cursor);
    // In fractions of a millisecond: most refreshes take less than one.
    const double costMs = static_cast<double>(cost.nsecsElapsed()) / 1e6;
    refresh_->setInterval(std::max(kRefreshMs, static_cast<int>(std::ceil(kCostFactor * costMs))));
}

void LogView::logChanged(const MessageLog::Change &change)
{
    if (mirroring_)
        return;
    if (change.position < shown_)
        clearView();
    if (!refresh_->isActive())
        refresh_->start();
}

void LogView::clearView()
{
    QTextCursor all(view_->document());
    all.select(QTextCursor::Document);
    editQuietly([&] { all.removeSelectedText(); });
    shown_ = 0;
}

// The bytes before the change and after it are as they were; the middle is
// what the operator made of it.
void LogView::viewChanged(int position, int added)
{
    if (mirroring_)
        return;
    const QString text = heldText(*view_->document());
    position = std::min<int>(position, text.size());
    added = std::min<int>(added, text.size() - position);
    const QStringView view(text);
    const qsizetype before = encodedSize(view.first(position));
    const qsizetype after = encodedSize(view.sliced(position + added));
    const QByteArray inserted = encodeView(view.sliced(position, added));
    {
        const QScopedValueRollback guard(mirroring_, true);
        log_.replace(before, shown_ - before - after, inserted);
    }
    shown_ = before + inserted.size() + after;
    normalise(text, position, position + added, view_->textCursor().position());
}

// What the operator made may not be what the log's bytes decode to: a typed
// line separator is a line break in the log, typed bytes may form a
// character with a placeholder's, a pasted control character is shown as a
// placeholder, typed text may have taken over a placeholder's format. The
// lines the edit touched are then shown as the log holds them.
void LogView::normalise(const QString &text, int from, int to, int caret)
{
    QTextDocument *document = view_->document();
    const QTextBlock first = document->findBlock(from);
    const QTextBlock last = document->findBlock(to);
    const int start = first.position();
    const int end = last.position() + last.length() - 1;
    const QStringView lines = QStringView(text).sliced(start, end - start);
    const QByteArray bytes = encodeView(lines);
    QString shown = decodeLog(bytes);
    shown.replace(u'\n', QChar::ParagraphSeparator);
    bool formatsRight = true;
    for (QTextBlock block = first; formatsRight && block.isValid() && block.position() <= last.position();
         block = block.next())
        formatsRight = formatsAsShown(block);
    if (shown == lines && formatsRight)
        return;
    QTextCursor cursor(document);
    cursor.setPosition(start);
    cursor.setPosition(end, QTextCursor::KeepAnchor);
    editQuietly([&] { insertShown(cursor, decodeLog(bytes), muted()); });
    const qsizetype caretByte = encodedSize(lines.first(std::clamp(caret - start, 0, end - start)));
    cursor.setPosition(start + static_cast<int>(positionOfByte(shown, caretByte)));
    view_->setTextCursor(cursor);
}

bool LogView::eventFilter(QObject *watched, QEvent *event)
{
    if (mayEdit(event->type()))
        catchUp();
    else if (watched == view_ && (event->type() == QEvent::Resize || event->type() == QEvent::FontChange))
        measure();
    return QObject::eventFilter(watched, event);
}

// The editor wraps a block at its viewport's width less the document's
// margins, in the view's font. The viewport is the view's contents rectangle
// (it has no scroll bars), which is known before the view is first shown,
// when the viewport's own size is not; and the view's font is the
// document's, which the view updates only after this filter has run.
void LogView::measure()
{
    const QTextDocument *document = view_->document();
    const qreal width = view_->contentsRect().width() - 2 * document->documentMargin();
    if (width == measuredWidth_ && view_->font() == measuredFont_)
        return;
    measuredWidth_ = width;
    measuredFont_ = view_->font();
    log_.setLineCounter(
        std::make_unique<ViewLineCounter>(measuredFont_, document->defaultTextOption(), width, rowCap_));
}

QColor LogView::muted() const
{
    return view_->palette().color(QPalette::PlaceholderText);
}

// Changes the view without taking them back into the log, and, like the
// platform's edit control, without leaving them to undo.
template <typename Edit>
void LogView::editQuietly(Edit &&edit)
{
    const QScopedValueRollback guard(mirroring_, true);
    QTextDocument *document = view_->document();
    document->setUndoRedoEnabled(false);
    edit();
    document->setUndoRedoEnabled(true);
}

/*
 * Sorts out keys, input method commits and pasted data before Qt's editor acts on them. Where the
 * cursor's format carries a byte, typed text goes through insertPlain() instead of the base class,
 * which would insert it in that format; pasted text goes that way whatever the format.
 */
#include "TMemo.h"

#include "ShownText.h"

#include <QKeyEvent>
#include <QMimeData>
#include <QTextCursor>

void TMemo::keyPressEvent(QKeyEvent *event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    const QString text = event->text();
    if (!(modifiers & Qt::ControlModifier)) {
        if (modifiers & Qt::AltModifier) {
            // An Alt key press with no text, such as an arrow's, still reaches the base class.
            if (!text.isEmpty()) {
                event->accept();
                return;
            }
        } else if (event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab) {
            moveFocus(event->key() == Qt::Key_Tab && !(modifiers & Qt::ShiftModifier));
            event->accept();
            return;
        } else if (!text.isEmpty() && text.front().isPrint() && !isReadOnly() && typingTakesAByte()) {
            insertPlain(text);
            event->accept();
            return;
        }
    }
    QPlainTextEdit::keyPressEvent(event);
}

void TMemo::inputMethodEvent(QInputMethodEvent *event)
{
    // insertPlain() only inserts, so an event that also sets a preedit string or replaces text is
    // left to the base class.
    if (!event->commitString().isEmpty() && event->preeditString().isEmpty() && event->replacementLength() == 0
        && typingTakesAByte()) {
        insertPlain(event->commitString());
        event->accept();
        return;
    }
    QPlainTextEdit::inputMethodEvent(event);
}

void TMemo::insertFromMimeData(const QMimeData *source)
{
    if (source->hasText() && !isReadOnly())
        insertPlain(source->text());
}

// The next control in the window's tab order that takes the focus by Tab.
void TMemo::moveFocus(bool forward)
{
    // The focus chain is a ring: the walk comes back to this control when no other qualifies.
    QWidget *next = this;
    do
        next = forward ? next->nextInFocusChain() : next->previousInFocusChain();
    while (next != this
           && !(next->window() == window() && next->isVisible() && next->isEnabled()
                && (next->focusPolicy() & Qt::TabFocus)));
    if (next != this)
        next->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
}

bool TMemo::typingTakesAByte() const
{
    return carriesByte(textCursor().charFormat());
}

void TMemo::insertPlain(const QString &text)
{
    QTextCursor cursor = textCursor();
    // The default format has no byte property. The cursor is a copy, so it is handed back
    // afterwards.
    cursor.insertText(text, QTextCharFormat());
    setTextCursor(cursor);
}

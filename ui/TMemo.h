#pragma once

#include <QPlainTextEdit>

// Memo1's control: Qt's plain text editor with the platform memo's defaults
// for keys (no WantTabs): Tab and Shift+Tab move the focus to the next or
// previous control, and leave it where it is when there is none; a key
// pressed with Alt (without Ctrl, which AltGr is on some systems) is the
// window's: its menu has seen it first, and it types nothing. Qt's editor
// would type both.
//
// What the operator types or pastes is text in the plain format, also next
// to a placeholder, whose format Qt's editor would give it (ShownText.h).
class TMemo final : public QPlainTextEdit {
    Q_OBJECT
public:
    using QPlainTextEdit::QPlainTextEdit;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void insertFromMimeData(const QMimeData *source) override;

private:
    void moveFocus(bool forward);
    // Typed text would take the format of a placeholder.
    bool typingTakesAByte() const;
    void insertPlain(const QString &text);
};

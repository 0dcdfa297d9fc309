#pragma once

#include <QMessageBox>

// The platform's message dialog: modal, centred on the screen, titled with
// the application's title, with one "OK" that answers Enter and Esc. As on
// the original platform, Ctrl+C copies the dialog's title, text and button
// to the clipboard.
class MessageDialog final : public QMessageBox {
    Q_OBJECT
public:
    MessageDialog(Icon icon, const QString &text);

    // The text copied by Ctrl+C, one part a line between dashed rules.
    QString copyText() const;

    // Shows the text with no icon until the operator answers.
    static void ShowMessage(const QString &text);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    bool placed_ = false;
};

#pragma once

#include <QMessageBox>

// The platform's message dialog: modal, centred on the screen, titled with
// the application's title, with one "OK" that answers Enter and Esc. As
// Windows message boxes do, Ctrl+C copies the title, text and button to the
// clipboard.
class MessageDialog final : public QMessageBox {
    Q_OBJECT
public:
    MessageDialog(Icon icon, const QString &text);

    // Shows the text with no icon until the operator answers.
    static void ShowMessage(const QString &text);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // What Ctrl+C copies: title, text and button, each between dashed rules.
    QString copyText() const;

    bool placed_ = false;
};

#pragma once

#include <QMessageBox>

// The platform's message dialog: modal, centred on the screen, titled with
// the application's title, with one "OK" that answers Enter and Esc. As
// Windows message boxes do, it is at least as wide as its caption needs to
// show the title whole, and Ctrl+C copies the title, text and button to the
// clipboard.
class MessageDialog final : public QMessageBox {
    Q_OBJECT
public:
    MessageDialog(Icon icon, const QString &text);

    // Shows the text with no icon until the operator answers.
    static void ShowMessage(const QString &text);

    // The width the caption needs: the title in the platform's caption
    // font, made bold as some captions are, and room for the caption's
    // buttons (the window's icon, minimise, maximise and close at most),
    // each as wide as a caption is high.
    int captionWidth() const;

protected:
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void fitCaption();
    // What Ctrl+C copies: title, text and button, each between dashed rules.
    QString copyText() const;

    bool placed_ = false;
};

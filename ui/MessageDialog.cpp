#include "MessageDialog.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPushButton>

// Without a parent the dialog is centred on the screen, not on a window, and
// is modal for the whole application.
MessageDialog::MessageDialog(Icon icon, const QString &text)
    : QMessageBox(icon, QCoreApplication::applicationName(), text, QMessageBox::Ok)
{
    setDefaultButton(QMessageBox::Ok);
    setEscapeButton(QMessageBox::Ok);
}

QString MessageDialog::copyText() const
{
    const QString rule = QStringLiteral("---------------------------\n");
    return rule + windowTitle() + u'\n' + rule + text() + u'\n' + rule + button(QMessageBox::Ok)->text() + u'\n'
        + rule;
}

void MessageDialog::ShowMessage(const QString &text)
{
    MessageDialog dialog(QMessageBox::NoIcon, text);
    dialog.exec();
}

void MessageDialog::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Copy)) {
        QGuiApplication::clipboard()->setText(copyText());
        return;
    }
    QMessageBox::keyPressEvent(event);
}

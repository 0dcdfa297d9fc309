#include "MessageDialog.h"

#include "OuterGeometry.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QScreen>

#include <utility>

// Without a parent the dialog is modal for the whole application.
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

// Qt centres a dialog by its inside and a guess at the frame; the frame is
// centred once the box has its size and, again, once the frame is known.
void MessageDialog::showEvent(QShowEvent *event)
{
    QMessageBox::showEvent(event);
    if (std::exchange(placed_, true))
        return;
    new OuterGeometry(this, [this](const QMargins &frame) {
        QRect outer(QPoint(), OuterGeometry::outerSize(*this, frame));
        outer.moveCenter(screen()->availableGeometry().center());
        return outer;
    });
}

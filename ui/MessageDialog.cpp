#include "MessageDialog.h"

#include "OuterGeometry.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QPushButton>
#include <QScreen>
#include <QStyle>

#include <algorithm>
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

int MessageDialog::captionWidth() const
{
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setBold(true);
    const QFontMetrics metrics(font);
    const int button = std::max(style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, this), metrics.height());
    return metrics.horizontalAdvance(windowTitle()) + 4 * button + 2 * metrics.averageCharWidth();
}

// Qt sizes the box again on every layout request; once shown, it keeps the
// size it was shown and centred at.
bool MessageDialog::event(QEvent *event)
{
    if (event->type() == QEvent::LayoutRequest && placed_)
        return QDialog::event(event);
    return QMessageBox::event(event);
}

// As Qt sizes the box, at a width of its own. Qt's sizing takes its caption
// for the title alone and a little more.
void MessageDialog::fitCaption()
{
    const int width = captionWidth();
    if (this->width() >= width)
        return;
    const int height =
        layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width) : layout()->totalMinimumSize().height();
    setFixedSize(width, height);
    // Resizing asks for a layout, which would size the box as Qt does.
    QCoreApplication::removePostedEvents(this, QEvent::LayoutRequest);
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

// Qt sizes the box to its text as it is shown. It centres a dialog by its
// inside and a guess at the frame; the frame is centred once the box has its
// size and, again, once the frame is known.
void MessageDialog::showEvent(QShowEvent *event)
{
    QMessageBox::showEvent(event);
    fitCaption();
    if (std::exchange(placed_, true))
        return;
    new OuterGeometry(this, [this](const QMargins &frame) {
        QRect outer(QPoint(), OuterGeometry::outerSize(*this, frame));
        outer.moveCenter(screen()->availableGeometry().center());
        return outer;
    });
}

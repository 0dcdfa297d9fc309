/*
 * Shows an exception in a modal box; exec() returns once the user has closed it.
 */
#include "ErrorBox.h"

#include "MessageDialog.h"

QString messageWithFullStop(const QString &message)
{
    const QByteArray bytes = message.toUtf8();
    // Unsigned, so a non-ASCII last letter, whose UTF-8 bytes start at 0x80, gets its stop too.
    if (!bytes.isEmpty() && static_cast<unsigned char>(bytes.back()) > '.')
        return message + u'.';
    return message;
}

void showErrorBox(const std::exception &error)
{
    MessageDialog box(QMessageBox::Critical, messageWithFullStop(QString::fromUtf8(error.what())));
    box.exec();
}

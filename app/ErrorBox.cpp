#include "ErrorBox.h"

#include <QCoreApplication>
#include <QMessageBox>

QString messageWithFullStop(const QString &message)
{
    const QByteArray bytes = message.toUtf8();
    if (!bytes.isEmpty() && static_cast<unsigned char>(bytes.back()) > '.')
        return message + u'.';
    return message;
}

void showErrorBox(const std::exception &error)
{
    QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(),
                    messageWithFullStop(QString::fromUtf8(error.what())), QMessageBox::Ok);
    box.exec();
}

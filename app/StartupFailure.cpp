/*
 * Builds one failure text and sends it to stderr or to a modal box, which holds the caller until
 * it is dismissed.
 */
#include "StartupFailure.h"

#include "Exception.h"

#include <QMessageBox>

#include <cstdio>

QString startupFailureText(const Exception &error, const QString &moduleName)
{
    QString message = QString::fromUtf8(error.what());
    if (!message.endsWith(u'.'))
        message += u'.';
    // One arg() call fills all four places in a single pass, so a "%1" inside the message stays as
    // text. The address is cut to its low 32 bits and zero-padded: 0x1a2b shows as 00001A2B.
    return QStringLiteral("Exception %1 in module %2 at %3.\n%4")
        .arg(QString::fromLatin1(error.className()), moduleName,
             QStringLiteral("%1").arg(static_cast<quint32>(error.address()), 8, 16, QChar(u'0')).toUpper(),
             message);
}

void reportStartupFailure(const Exception &error, const QString &moduleName, bool headless)
{
    const QString text = startupFailureText(error, moduleName);
    if (headless) {
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        return;
    }
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Application Error"), text, QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

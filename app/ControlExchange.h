#pragma once

#include <QByteArray>
#include <QString>

// What one request on a control socket gave: the answer, whole, or why
// there is none.
struct ControlExchange {
    QByteArray answer;
    QString problem; // empty when `answer` is whole
    bool reached = false; // a hub was there: no other place is to be tried
};

// One request line, one answer, over the socket at `path`, read to its end.
// The answer is whole when it ends with its newline, its only one
// (ControlChannel.h); anything else is a problem, in words that name `path`.
ControlExchange askControlSocket(const QString &path, const QByteArray &line);

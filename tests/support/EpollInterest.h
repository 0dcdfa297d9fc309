#pragma once

// What an epoll instance in this process (the hub's) watches for a
// descriptor, read from /proc/self/fdinfo: lets a test see whether a
// connection's read interest was taken away without reaching into the
// socket layer.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>

#include <optional>
#include <unistd.h>

inline std::optional<quint32> epollInterest(int fd)
{
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    for (const QString &name : descriptors.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        char target[64] = {};
        const QByteArray link = descriptors.filePath(name).toLocal8Bit();
        if (::readlink(link.constData(), target, sizeof target - 1) < 0 || qstrcmp(target, "anon_inode:[eventpoll]") != 0)
            continue;
        QFile info(QStringLiteral("/proc/self/fdinfo/") + name);
        if (!info.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : info.readAll().split('\n')) {
            // "tfd:       12 events:       19 data: ..."
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() >= 4 && fields[0] == "tfd:" && fields[1].toInt() == fd && fields[2] == "events:")
                return fields[3].toUInt(nullptr, 16);
        }
    }
    return std::nullopt;
}

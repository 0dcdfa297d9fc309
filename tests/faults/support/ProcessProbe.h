#pragma once

// What another process holds, read from /proc: open descriptors, resident
// memory (now and at its peak) and the CPU time it has used.

#include <QByteArray>
#include <QFile>
#include <QList>

#include <cstdlib>
#include <dirent.h>
#include <limits>
#include <unistd.h>

class ProcessProbe {
public:
    explicit ProcessProbe(qint64 pid) : root_(QStringLiteral("/proc/%1").arg(pid)) {}

    // Open descriptors numbered below `below`; -1 once the process is gone.
    int descriptors(int below = std::numeric_limits<int>::max()) const
    {
        DIR *directory = opendir((root_ + QStringLiteral("/fd")).toLocal8Bit().constData());
        if (!directory)
            return -1;
        int count = 0;
        while (const dirent *entry = readdir(directory)) {
            if (entry->d_name[0] != '.' && std::atoi(entry->d_name) < below)
                ++count;
        }
        closedir(directory);
        return count;
    }
    qint64 residentBytes() const { return statusKilobytes("VmRSS:") * 1024; }
    qint64 peakResidentBytes() const { return statusKilobytes("VmHWM:") * 1024; }

    // User plus system time, in seconds.
    double cpuSeconds() const
    {
        QFile file(root_ + QStringLiteral("/stat"));
        if (!file.open(QIODevice::ReadOnly))
            return -1;
        const QByteArray stat = file.readAll();
        // The command name in parentheses may hold spaces; fields follow it.
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 13)
            return -1;
        const double ticks = double(fields[11].toLongLong() + fields[12].toLongLong());
        return ticks / double(sysconf(_SC_CLK_TCK));
    }

private:
    qint64 statusKilobytes(const char *key) const
    {
        QFile file(root_ + QStringLiteral("/status"));
        if (!file.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.startsWith(key))
                return line.mid(qstrlen(key)).trimmed().split(' ').value(0).toLongLong();
        }
        return -1;
    }

    QString root_;
};

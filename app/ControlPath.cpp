#include "ControlPath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kSystemDirectory = QStringLiteral("/run/trelvana");

QString socketName(quint16 port)
{
    return QStringLiteral("trelvana-%1.sock").arg(port);
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// systemd may list several directories, separated by colons; the first is
// the unit's own.
QString serviceDirectory()
{
    return qEnvironmentVariable("RUNTIME_DIRECTORY").section(u':', 0, 0);
}

QString sessionDirectory()
{
    const QString session = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return session.isEmpty() ? QString() : QDir(session).filePath(QStringLiteral("trelvana"));
}

QString temporaryDirectory()
{
    return QDir(QDir::tempPath()).filePath(QStringLiteral("trelvana-%1").arg(::geteuid()));
}

bool mayWrite(const QString &path)
{
    return ::faccessat(AT_FDCWD, QFile::encodeName(path).constData(), W_OK | X_OK, AT_EACCESS) == 0;
}

// Root may make /run/trelvana, or write in it once made.
bool systemDirectoryWritable()
{
    return QFileInfo::exists(kSystemDirectory) ? mayWrite(kSystemDirectory) : mayWrite(QStringLiteral("/run"));
}

// Why the temporary directory `path` is not this user's own; nothing when
// it is.
std::optional<QString> notOwn(const QString &path)
{
    struct stat file{};
    if (::lstat(QFile::encodeName(path).constData(), &file) != 0)
        return QStringLiteral("%1: %2").arg(path, errorText(errno));
    if (S_ISLNK(file.st_mode))
        return QStringLiteral("%1 is a symbolic link, not a directory of this user's own").arg(path);
    if (!S_ISDIR(file.st_mode))
        return QStringLiteral("%1 is not a directory").arg(path);
    if (file.st_uid != ::geteuid())
        return QStringLiteral("%1 belongs to uid %2, not to this user (uid %3)")
            .arg(path)
            .arg(file.st_uid)
            .arg(::geteuid());
    if ((file.st_mode & 077) != 0)
        return QStringLiteral("%1 is open to others (mode %2), not 0700")
            .arg(path)
            .arg(file.st_mode & 07777, 4, 8, QChar(u'0'));
    return std::nullopt;
}

bool present(const QString &path)
{
    struct stat file{};
    return ::lstat(QFile::encodeName(path).constData(), &file) == 0;
}

// The directory a hub takes, made if it is missing; one in the shared
// temporary directory is checked to be the user's own.
ControlPlace prepared(const QString &directory, quint16 port, bool shared = false)
{
    const QString socket = QDir(directory).filePath(socketName(port));
    if (shared) {
        if (::mkdir(QFile::encodeName(directory).constData(), 0700) != 0 && errno != EEXIST)
            return {{}, QStringLiteral("cannot make %1: %2").arg(directory, errorText(errno))};
        if (const std::optional<QString> problem = notOwn(directory))
            return {{}, *problem};
        return {socket, {}};
    }
    if (!QDir().mkpath(directory)
        || !QFile::setPermissions(directory, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return {{}, QStringLiteral("cannot make %1").arg(directory)};
    return {socket, {}};
}

} // namespace

ControlPlace prepareControlPlace(quint16 port)
{
    if (const QString service = serviceDirectory(); !service.isEmpty())
        return prepared(service, port);
    if (const QString session = sessionDirectory(); !session.isEmpty())
        return prepared(session, port);
    if (systemDirectoryWritable())
        return prepared(kSystemDirectory, port);
    return prepared(temporaryDirectory(), port, true);
}

std::vector<ControlPlace> controlPlacesToAsk(quint16 port)
{
    std::vector<ControlPlace> places;
    for (const QString &directory : {serviceDirectory(), sessionDirectory(), kSystemDirectory}) {
        if (!directory.isEmpty())
            places.push_back({QDir(directory).filePath(socketName(port)), {}});
    }
    // Looked into only when it is the user's own; a directory not there yet
    // is no hub there, as a missing socket is.
    const QString temporary = temporaryDirectory();
    const std::optional<QString> problem = present(temporary) ? notOwn(temporary) : std::nullopt;
    places.push_back({problem ? QString() : QDir(temporary).filePath(socketName(port)), problem.value_or(QString())});
    return places;
}

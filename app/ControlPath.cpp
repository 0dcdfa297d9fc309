/*
 * Builds the paths as text from the environment and the port; no directory is created or tested
 * here.
 */
#include "ControlPath.h"

#include <QDir>

namespace {

QString socketName(quint16 port)
{
    return QStringLiteral("trelvana-%1.sock").arg(port);
}

} // namespace

QString controlSocketPath(quint16 port)
{
    // systemd may list several directories, separated by colons; the first
    // is the unit's own.
    const QString service = qEnvironmentVariable("RUNTIME_DIRECTORY").section(u':', 0, 0);
    // A variable that is set but empty counts as unset.
    if (!service.isEmpty())
        return QDir(service).filePath(socketName(port));
    const QString session = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!session.isEmpty())
        return QDir(session).filePath(QStringLiteral("trelvana/") + socketName(port));
    return {};
}

QStringList controlSocketCandidates(quint16 port)
{
    QStringList candidates;
    // With $RUNTIME_DIRECTORY at /run/trelvana both entries are the same path, and the list holds
    // it twice.
    if (const QString own = controlSocketPath(port); !own.isEmpty())
        candidates << own;
    candidates << QStringLiteral("/run/trelvana/") + socketName(port);
    return candidates;
}

#pragma once

#include <QString>
#include <QStringList>

// Where a hub's control socket is, one per hub, named by the port of its
// first endpoint: under the service's runtime directory ($RUNTIME_DIRECTORY,
// RuntimeDirectory=trelvana), otherwise under $XDG_RUNTIME_DIR/trelvana/.
// Empty when neither is set: such a hub has no control socket.
QString controlSocketPath(quint16 port);

// Where the subcommands look, in order: the rule above, then the service's
// directory, for an operator's shell beside the service.
QStringList controlSocketCandidates(quint16 port);

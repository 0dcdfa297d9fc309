#pragma once

#include <QString>

#include <vector>

// Where a hub's control socket is: trelvana-PORT.sock, one per hub, named by
// the port of its first endpoint, in the first of these directories that
// applies (the convention of terminal multiplexers):
//
//   $RUNTIME_DIRECTORY           the service's own (RuntimeDirectory=)
//   $XDG_RUNTIME_DIR/trelvana/   a login session's
//   /run/trelvana/               where the hub may write there (root)
//   TMP/trelvana-UID/            else the user's own under the system's
//                                temporary directory ($TMPDIR, else /tmp)
//
// The last is in a directory anyone may write to, so it is used only when
// it is a directory, not a symbolic link, owned by the user, mode 0700: a
// name another user made first would otherwise hand them the requests.

struct ControlPlace {
    QString socket;  // the socket's path; empty when there is none
    QString problem; // why there is none, or why it is not looked at
};

// The hub's place, its directory made (0700) and checked; `problem` says
// why a hub has none.
ControlPlace prepareControlPlace(quint16 port);

// Where the subcommands look, in the same order, /run/trelvana/ always (the
// service's, beside an operator's shell); a place left out says why.
std::vector<ControlPlace> controlPlacesToAsk(quint16 port);

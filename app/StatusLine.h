#pragma once

#include "ConnectionTally.h"

#include <QString>

// The hub's one status wording, for the SIGUSR1 line and STATUS=:
//
//   N clients connected
//   N clients connected (refused: rule R, max-conns T, max-per-address A; cut: lag L, stall S, memory M, queue-cap Q)
//
// The first form while nothing was ever refused or cut, so that what reads
// the count alone reads it as before. In the second, reasons that count zero
// are left out, and so is a group with none: "3 clients connected (cut:
// stall 1)". The words: rule (--allow/--deny), max-conns, max-per-address;
// lag (a reader the room waited for too long), stall, memory (the hub's
// budget), queue-cap (one client's cap). Counts run from the hub's start.
QString statusLine(int connections, const ConnectionTally &tally);

#pragma once

// Handshakes per second: --procs processes, each for --handshakes seconds in
// a loop of TCP connect, TLS handshake (blocking), reset. A reset rather
// than a close: tens of thousands of connections must not sit in TIME_WAIT,
// and the hub's cost of a close_notify is not what is measured.
//
// With --resume each process first makes one full handshake, reads after it
// until the hub's session ticket has come (TLS 1.3 sends it after the
// handshake), and offers that one session on every later connection; only
// handshakes the hub resumed count, and the others are reported.
//
// Prints `result mode=handshakes ok=1 handshakes_per_s=X not_resumed=R`.

#include "Options.h"

// Prints the result line; returns the exit status.
int runHandshakes(const Options &options);

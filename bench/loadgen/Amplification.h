#pragma once

// --amplification: how a client asking for the history in a tight loop
// affects everyone else in a room of readers.
//
//   readers  --receivers clients that only read, in the receiver processes
//            (--procs): slow ones at --reader-rate each, slower together
//            than the hub, or fast ones
//   spammer  one client sending '%' whenever its socket takes a byte, and
//            counting the history replies that reach it (Spammer); or none
//   swarm    --swarm clients each sending '%' --swarm-rate times a second
//            (Swarm), read by a receiver process of their own; or none
//   talker   one client that fills the log with 199 lines, then sends a
//            62-byte line every 10 ms and times each echo (Talker)
//
// After the log is filled and every reader has it, the askers start; half
// a second later the talker talks for --seconds, which is the measured part:
// the hub's CPU time and the bytes it sent (to the readers, the askers and
// the talker) are taken over it. Echoes still outstanding then are waited for
// up to 5 s more, and timed like the others; a line whose echo never comes is
// counted as lost. The log is emptied when it passes 200 lines, so the
// talker's lines make it (and each history reply) go from empty to about
// 12.6 KB every 2 s, as a busy room's would. A reader the hub closes is
// counted as cut, and the run goes on.
//
// Prints one line `result mode=amplification ...` on stdout (bench/run.sh
// reads it) and a summary on stderr. The whole run is bounded by --timeout.

#include "Options.h"

// Returns the exit status.
int runAmplification(const Options &options);

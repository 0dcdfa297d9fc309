#pragma once

// --storm: a reconnect storm of pages of the trelvana.v1 subprotocol, all
// resumed at once from the room's history, beside the room's other clients.
//
//   pages    --pages WebSocket clients at --web-port, over --procs page
//            processes (Pages.h)
//   readers  --receivers plain clients that read all that arrives (the fast
//            readers), in receiver processes of their own
//   stream   a plain client sending a 64-byte line --stream-rate times a
//            second, the same pace whenever it streams
//   talker   a plain client sending a 62-byte line every 20 ms and timing
//            its echo (Talker)
//   filler   a plain client that puts the chunks the pages miss into the
//            room, one at a time, each after the last one's echo, so that
//            each is one chunk at one position
//
// The phases, in order:
//   quiet    the stream and the talker for --seconds (after 0.5 s to warm
//            up): the readers' rate and the talker's echo times in a room
//            without a storm; then both stop, and their echoes are awaited
//   join     every page upgrades, notes its epoch and position, and goes
//   behind   the filler sends --behind chunks
//   storm    the stream and the talker start again, and every page comes
//            back at once, resuming from where it was; the storm lasts
//            until every page is live (or settled otherwise, or --timeout)
// Figures: the time from the storm's start until every page had its 101
// and until every page was live, replay deliveries a second (pages times
// behind over that time), the talker's p50/p99 in the storm and in the
// quiet, the readers' rate in the storm over their rate in the quiet, the
// hub's resident memory before the storm and its peak in it (sampled every
// 10 ms, and the kernel's high-water mark), and how many pages were not
// resumed, broken or cut once live.
//
// Prints `result mode=storm ok=1 ...` on stdout (bench/resume/run.sh reads
// it) and a summary, with the first reason of any page's failure, on
// stderr. ok=0 when the run could not be measured, or a page saw a gap, a
// duplicate or other bytes; a page the hub did not resume is a figure
// (not_resumed), not a failure of the run.

#include "Options.h"

// Returns the exit status.
int runStorm(const Options &options);

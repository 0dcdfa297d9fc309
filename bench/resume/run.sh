#!/usr/bin/env bash
# A reconnect storm: pages of the page's subprotocol (trelvana.v1), each
# some chunks behind, all coming back at once and resumed from the room's
# history, beside fast readers, a steady stream and a talker timing its echo
# (`trelvana_loadgen --storm`; what it does, and checks, is in
# bench/loadgen/Storm.h). The hub at its default thread count and on one I/O
# thread (--threads 1), a fresh hub each run, in a rotating order within
# each repetition. bench/all.sh (`make bench`) runs it; alone, it prints its
# table at the end:
#
#   bash bench/resume/run.sh [BUILD_DIR]        full run, under a minute
#   BENCH_QUICK=1 bash bench/resume/run.sh      smoke run, seconds
#
# A page the hub does not resume (it closed it before its replay was
# whole) is a figure of the run, not a failure of it (on one thread, at full
# size, thousands are: docs/bench-notes.md), except in a smoke run, whose few
# pages must all be resumed; a page that saw a gap, a duplicate or other
# bytes than were sent fails the run.
#
# Environment:
#   BENCH_BUILD    build directory if not given as $1 (default: build)
#   BENCH_HUB      the hub binary (default: BUILD_DIR/trelvana)
#   BENCH_REPS     repetitions (default 1)
#   BENCH_RESULTS  the results file (default BUILD_DIR/bench/resume.csv; quick:
#                  in the scratch directory)
#   BENCH_PAGES    pages (default 10000; quick 200)
#   BENCH_BEHIND   chunks each page misses (default 1000; quick 50)
#   BENCH_READERS  fast readers (default 100)
#   BENCH_STREAM   lines a second the stream sends to the room (default 200)
set -euo pipefail

BENCH_NAME=resume
# shellcheck source=../lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
BUILD=$(build_dir "${1:-}")
find_hub
find_loadgen
REPS=${BENCH_REPS:-1}
if (( QUICK )); then
    PAGES=${BENCH_PAGES:-200}; BEHIND=${BENCH_BEHIND:-50}; QUIET=0.5
else
    PAGES=${BENCH_PAGES:-10000}; BEHIND=${BENCH_BEHIND:-1000}; QUIET=2
fi
READERS=${BENCH_READERS:-100}
STREAM=${BENCH_STREAM:-200}
HUBS=(trelvana trelvana_t1)

lift_fd_limit
(( FDMAX >= PAGES + READERS + 64 )) || die "open-file limit $FDMAX too low for $PAGES pages; raise ulimit -n"
start_work
if (( QUICK )); then RESULTS=${BENCH_RESULTS:-$WORK/resume.csv}; else RESULTS=${BENCH_RESULTS:-$BUILD/bench/resume.csv}; fi
HUB_COPY=$(copy_binary "$HUB" trelvana)
HUB_PID=""
HUB_THREADS=$("$HUB_COPY" --help 2>&1 | sed -n 's/.*(default: \([0-9][0-9]*\) here.*/\1/p' | head -n1)

# start_hub KIND CASE: sets HUB_PID, PORT (the plain port, where the tool's
# plain clients go) and FLAGS (the web port, for its pages).
start_hub() {
    local plain web extra=()
    HUB_PID=""; PORT=""; FLAGS=()
    [[ $1 == trelvana_t1 ]] && extra=(--threads 1)
    { read -r plain; read -r web; } < <(free_ports 2) || return 1
    "$HUB_COPY" --headless --bind 127.0.0.1 --port "$plain" --web-port "$web" "${extra[@]}" >/dev/null 2>"$WORK/hub.log" &
    HUB_PID=$!; own "$HUB_PID"
    PORT=$plain
    FLAGS=(--web-port "$web" --hub-pid "$HUB_PID")
    wait_port "$plain" "$HUB_PID" && wait_port "$web" "$HUB_PID"
}
# The hub's own count of the clients it cut, and why (its status line on
# SIGUSR1), is recorded before it stops: the pages it refused are there.
stop_hub() {  # kind (lib.sh's, with the hub's count recorded first)
    local said
    if [[ -n $HUB_PID ]] && kill -USR1 "$HUB_PID" 2>/dev/null; then
        sleep 0.3
        said=$(grep -a 'clients connected' "$WORK/hub.log" | tail -n1 | sed 's/^trelvana: //')
        [[ -n $said ]] && record storm "$1" hub_said "$said"
    fi
    [[ -n $HUB_PID ]] && stop_process "$HUB_PID" "$1"
    HUB_PID=""
}

say "resume bench: hub $HUB, tool $LOADGEN, $REPS repetition(s), $PAGES pages $BEHIND behind, $READERS readers, stream $STREAM/s"

for (( REP = 1; REP <= REPS; REP++ )); do
    say "repetition $REP of $REPS"
    mapfile -t order < <(rotated "$REP" "${HUBS[@]}")
    for hub in "${order[@]}"; do
        measure storm "$hub" 200 --storm --pages "$PAGES" --behind "$BEHIND" --receivers "$READERS" \
            --stream-rate "$STREAM" --seconds "$QUIET" --timeout 120
        lost=$(grep -F "$RUN,$REP,\"storm\",\"$hub\",not_resumed," "$RUNS" | sed 's/.*,"\(.*\)"$/\1/' || true)
        if (( QUICK )) && [[ -n $lost && $lost != 0 ]]; then record storm "$hub" fail "${lost}_pages_not_resumed"; fi
    done
done

resume_context() {
    context reps "$REPS"
    context pages "$PAGES"
    context behind "$BEHIND"
    context readers "$READERS"
    context stream "$STREAM"
    context quiet "$QUIET"
    context hub_threads "${HUB_THREADS:-?}"
}
finish resume "$(command_line bench/resume/run.sh BENCH_PAGES BENCH_BEHIND BENCH_READERS BENCH_STREAM)" resume_context

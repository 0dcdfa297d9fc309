#!/usr/bin/env bash
# What the WebSocket costs the hub: fan-out through trelvana's plain listener
# and through its web port's WebSocket (/ws), the same hub started the same
# way (--port and --web-port) for both, measured with trelvana_loadgen on
# 127.0.0.1. bench/all.sh (`make bench`) runs it; alone, it prints its table
# at the end:
#
#   bash bench/web/run.sh [BUILD_DIR]        full run, a minute or two
#   BENCH_QUICK=1 bash bench/web/run.sh      smoke run, seconds
#
# With BENCH_BASELINE, the baseline binary started the same way, measured
# through its WebSocket (baseline_ws), takes its turn beside them. A hub is
# started fresh for each measurement and stopped after it; the cases take
# turns within each repetition, in a rotating order. The report gives
# medians over the repetitions, and the ratio WebSocket/plain of those
# medians, which is the figure to compare: the machine is shared, so
# absolute figures vary from one run to the next.
#
# A delivery is one message's payload arriving whole at one receiver: over
# the WebSocket the frame headers are parsed and not counted, so the two
# cases count the same bytes.
#
# The hub pings every WebSocket client every 30 s after it starts listening,
# and the tool fails a run on any frame but a final text or binary one: a
# measurement, set-up included, must end within 30 s of its hub's start.
# The default counts keep each well under that; mind it with BENCH_SCALE.
#
# Environment:
#   BENCH_BUILD       build directory if not given as $1 (default: build)
#   BENCH_HUB         the hub binary (default: BUILD_DIR/trelvana)
#   BENCH_REPS        repetitions (default 3; quick 1)
#   BENCH_RESULTS     the results file (default BUILD_DIR/bench/web.csv; quick:
#                     in the scratch directory)
#   BENCH_WINDOW      messages in flight per receiver, on average (default 16)
#   BENCH_SCALE       multiplies every message count (default 1)
#   BENCH_WS_DIVISOR  the WebSocket case is sent this many times fewer
#                     messages (default 1; figures are per delivery and per
#                     second, so only the run's length changes), and so is
#                     baseline_ws
#   BENCH_BASELINE    another trelvana binary (an earlier build), as baseline_ws
set -euo pipefail

BENCH_NAME=web
# shellcheck source=../lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
BUILD=$(build_dir "${1:-}")
find_hub
find_loadgen
WINDOW=${BENCH_WINDOW:-16}
SIZE=64
# Messages per fan-out run, by receiver count, chosen for runs of a few
# seconds each on loopback at the default window: over plain TCP about 2 s.
# The WebSocket relays at about four fifths of that, so it is sent as many
# (BENCH_WS_DIVISOR), for 2-3 s each, well within the 30 s a ping allows.
SCALE=${BENCH_SCALE:-1}
if (( QUICK )); then
    REPS=${BENCH_REPS:-1}; RECEIVER_COUNTS=(100); declare -A COUNT=([100]=$(( 2000 * SCALE )))
else
    REPS=${BENCH_REPS:-3}; RECEIVER_COUNTS=(100 1000)
    declare -A COUNT=([100]=$(( 40000 * SCALE )) [1000]=$(( 4000 * SCALE )))
fi
WS_DIVISOR=${BENCH_WS_DIVISOR:-1}
declare -A PROCS=([100]=2 [1000]=4)
HUBS=(trelvana_plain trelvana_ws)

[[ $WS_DIVISOR =~ ^[1-9][0-9]*$ ]] || die "BENCH_WS_DIVISOR must be a positive whole number"
lift_fd_limit
start_work
if (( QUICK )); then RESULTS=${BENCH_RESULTS:-$WORK/web.csv}; else RESULTS=${BENCH_RESULTS:-$BUILD/bench/web.csv}; fi
HUB_COPY=$(copy_binary "$HUB" trelvana)
take_baseline
[[ -n $BASELINE ]] && HUBS+=(baseline_ws)
HUB_PID=""

# start_hub KIND CASE: sets HUB_PID, PORT (where clients connect) and FLAGS
# (the tool's options). Every kind runs a hub listening on both ports; the
# baseline's is the baseline binary.
start_hub() {
    local plain web log=$WORK/hub.log binary=$HUB_COPY
    HUB_PID=""; PORT=""; FLAGS=()
    { read -r plain; read -r web; } < <(free_ports 2) || return 1
    [[ $1 == baseline_ws ]] && binary=$BASELINE
    "$binary" --headless --bind 127.0.0.1 --port "$plain" --web-port "$web" >/dev/null 2>"$log" &
    HUB_PID=$!; own "$HUB_PID"
    case $1 in
    trelvana_plain) PORT=$plain ;;
    trelvana_ws|baseline_ws) PORT=$web; FLAGS=(--ws) ;;
    esac
    FLAGS+=(--hub-pid "$HUB_PID")
    wait_port "$plain" "$HUB_PID" && wait_port "$web" "$HUB_PID"
}
say "web bench: hub $HUB, tool $LOADGEN, $REPS repetition(s), window $WINDOW, $SIZE-byte messages"

for (( REP = 1; REP <= REPS; REP++ )); do
    say "repetition $REP of $REPS"
    mapfile -t order < <(rotated "$REP" "${HUBS[@]}")
    for receivers in "${RECEIVER_COUNTS[@]}"; do
        for hub in "${order[@]}"; do
            count=${COUNT[$receivers]}
            [[ $hub == *_ws ]] && count=$(( count / WS_DIVISOR ))
            (( count >= 1 )) || count=1
            measure "fanout$receivers" "$hub" 300 --receivers "$receivers" --count "$count" --size "$SIZE" \
                --window "$WINDOW" --pace average --procs "${PROCS[$receivers]}" --timeout 60
        done
    done
done

web_context() {
    context reps "$REPS"
    context window "$WINDOW"
    context size "$SIZE"
}
finish web "$(command_line bench/web/run.sh BENCH_WS_DIVISOR)" web_context

#!/usr/bin/env bash
# What the WebSocket costs the hub: fan-out through trelvana's plain listener
# and through its web port's WebSocket (/ws), the same hub started the same
# way (--port and --web-port) for both, measured with trelvana_loadgen on
# 127.0.0.1. Run by hand:
#
#   bash bench/web/run.sh HUB_BINARY [BUILD_DIR]
#
# BUILD_DIR holds trelvana_loadgen (default: the hub binary's directory).
# A hub is started fresh for each measurement and stopped after it; the two
# cases take turns within each repetition, in a rotating order. The table
# gives medians over the repetitions, and the ratio WebSocket/plain of those
# medians, which is the figure to compare: the machine is shared, so
# absolute figures vary from one run of this script to the next.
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
#   BENCH_REPS        repetitions (default 3)
#   BENCH_RESULTS     the CSV written (default /tmp/web-bench.csv); rows
#                     rep,hub,case,receivers,key,value
#   BENCH_WINDOW      messages in flight per receiver, on average (default 16)
#   BENCH_SCALE       multiplies every message count (default 1)
#   BENCH_WS_DIVISOR  the WebSocket case is sent this many times fewer
#                     messages (default 1; figures are per delivery and per
#                     second, so only the run's length changes)
set -euo pipefail

[[ $# -ge 1 ]] || { echo "usage: bash bench/web/run.sh HUB_BINARY [BUILD_DIR]" >&2; exit 2; }
HUB=$1
BUILD=${2:-$(dirname "$HUB")}
TOOL=$BUILD/trelvana_loadgen
REPS=${BENCH_REPS:-3}
RESULTS=${BENCH_RESULTS:-/tmp/web-bench.csv}
WINDOW=${BENCH_WINDOW:-16}
SIZE=64
RECEIVER_COUNTS=(100 1000)
# Messages per fan-out run, by receiver count, chosen for runs of a few
# seconds each on loopback at the default window: over plain TCP about 2 s.
# The WebSocket relays at about four fifths of that, so it is sent as many
# (BENCH_WS_DIVISOR), for 2-3 s each, well within the 30 s a ping allows.
SCALE=${BENCH_SCALE:-1}
declare -A COUNT=([100]=$(( 40000 * SCALE )) [1000]=$(( 4000 * SCALE )))
WS_DIVISOR=${BENCH_WS_DIVISOR:-1}
declare -A PROCS=([100]=2 [1000]=4)
HUBS=(trelvana_plain trelvana_ws)

say() { printf '%s\n' "$*" >&2; }
die() { say "web bench: $*"; exit 1; }

[[ -x $HUB ]] || die "$HUB is not an executable"
[[ -x $TOOL ]] || die "$TOOL not found (build the trelvana_loadgen target)"
[[ $WS_DIVISOR =~ ^[1-9][0-9]*$ ]] || die "BENCH_WS_DIVISOR must be a positive whole number"

# The hub and the tool each hold a descriptor per client.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

WORK=$(mktemp -d /tmp/trelvana-web-bench.XXXXXX)
HUB_PID=""
# shellcheck source=../tlsfanout/hubs.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tlsfanout/hubs.sh"
cleanup() {
    if [[ -n $HUB_PID ]]; then kill -KILL "$HUB_PID" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# One binary for the whole run, even if the tree is rebuilt meanwhile.
cp "$HUB" "$WORK/trelvana" || die "cannot copy $HUB"
HUB_COPY=$WORK/trelvana

# start_hub KIND: sets HUB_PID, PORT (where clients connect) and FLAGS (the
# tool's options for that case). Non-zero if it did not come up. Both cases
# run the same hub, listening on both ports.
start_hub() {
    local plain web log=$WORK/hub.log
    HUB_PID=""; PORT=""; FLAGS=()
    plain=$(free_port) || return 1
    web=$(free_port) || return 1
    [[ $web != "$plain" ]] || web=$(( plain + 1 ))
    "$HUB_COPY" --headless --bind 127.0.0.1 --port "$plain" --web-port "$web" >/dev/null 2>"$log" &
    HUB_PID=$!
    case $1 in
    trelvana_plain) PORT=$plain ;;
    trelvana_ws) PORT=$web; FLAGS=(--ws) ;;
    esac
    wait_listening "$plain" && wait_listening "$web"
}

echo "rep,hub,case,receivers,key,value" >"$RESULTS"
FAILURES=$WORK/failures; : >"$FAILURES"

# measure REP HUB RECEIVERS TOOL_OPTIONS...: one fan-out on a fresh hub.
measure() {
    local rep=$1 hub=$2 receivers=$3 line
    shift 3
    if ! start_hub "$hub"; then
        say "  $hub $receivers: the hub did not come up: $(tail -n 3 "$WORK/hub.log" | tr '\n' ' ')"
        echo "$hub $receivers (rep $rep): the hub did not come up" >>"$FAILURES"
        stop_hub; return 0
    fi
    # The tool bounds itself (--timeout); timeout(1) is the bound on the tool.
    if line=$(timeout 300 "$TOOL" --hub "127.0.0.1:$PORT" "${FLAGS[@]}" --hub-pid "$HUB_PID" "$@" \
            2>"$WORK/tool.log"); then
        say "  $hub $receivers: $line"
        record "$rep" "$hub" fanout "$receivers" "$line"
    else
        say "  $hub $receivers: failed: $(tr '\n' ' ' <"$WORK/tool.log")"
        echo "$hub $receivers (rep $rep): $(tr '\n' ' ' <"$WORK/tool.log")" >>"$FAILURES"
        record "$rep" "$hub" fanout "$receivers" "failed=1"
    fi
    # What the hub said beyond its start-up lines: errors, cut clients.
    if grep -v '^trelvana: listening' "$WORK/hub.log" >"$WORK/hub.extra" && [[ -s $WORK/hub.extra ]]; then
        say "  $hub $receivers: the hub said: $(head -n 5 "$WORK/hub.extra" | tr '\n' ' ')"
    fi
    stop_hub
}

say "web bench: hub $HUB, tool $TOOL, $REPS repetition(s), window $WINDOW, $SIZE-byte messages"

started=$SECONDS
for (( rep = 1; rep <= REPS; rep++ )); do
    say "repetition $rep of $REPS"
    # Rotate the order of the cases, so neither is always first after a pause.
    order=()
    for (( i = 0; i < ${#HUBS[@]}; i++ )); do order+=("${HUBS[(i + rep - 1) % ${#HUBS[@]}]}"); done
    for receivers in "${RECEIVER_COUNTS[@]}"; do
        for hub in "${order[@]}"; do
            count=${COUNT[$receivers]}
            [[ $hub == trelvana_ws ]] && count=$(( count / WS_DIVISOR ))
            (( count >= 1 )) || count=1
            measure "$rep" "$hub" "$receivers" --receivers "$receivers" --count "$count" --size "$SIZE" \
                --window "$WINDOW" --pace average --procs "${PROCS[$receivers]}" --timeout 60
        done
    done
done

# --- table -------------------------------------------------------------------
median() {  # hub receivers key -> median over the repetitions, or "-"
    awk -F, -v h="$1" -v r="$2" -v k="$3" \
        'NR > 1 && $2 == h && $3 == "fanout" && $4 == r && $5 == k && $6 != "nan" { print $6 }' "$RESULTS" |
        sort -g | awk '{ v[NR] = $1 } END {
            if (NR == 0) print "-"
            else if (NR % 2) print v[(NR + 1) / 2]
            else printf "%.6g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.3f\n", a / b }'; }
fmt() { awk -v v="$1" -v d="$2" 'BEGIN { if (v == "-") print "-"; else printf "%.*f\n", d, v }'; }

row() {  # label receivers key decimals
    local p w
    p=$(median trelvana_plain "$2" "$3"); w=$(median trelvana_ws "$2" "$3")
    printf '%-22s %9s %16s %16s %10s\n' "$1" "$2" "$(fmt "$p" "$4")" "$(fmt "$w" "$4")" "$(ratio "$w" "$p")"
}

echo
echo "Medians of $REPS repetition(s); window $WINDOW, $SIZE-byte messages; one hub process type for both."
printf '%-22s %9s %16s %16s %10s\n' "" receivers "trelvana plain" "trelvana WS" "WS/plain"
for receivers in "${RECEIVER_COUNTS[@]}"; do row "deliveries/s" "$receivers" deliveries_per_s 0; done
for receivers in "${RECEIVER_COUNTS[@]}"; do row "hub CPU ns/delivery" "$receivers" hub_cpu_ns_per_delivery 0; done
echo "(hub CPU: utime + stime from /proc, 10 ms ticks; ratios are of the medians; - : no figure)"
echo "Results: $RESULTS; took $(( SECONDS - started )) s."
if [[ -s $FAILURES ]]; then
    echo "Failures:"
    sed 's/^/  /' "$FAILURES"
fi

#!/usr/bin/env bash
# What TLS costs the hub: fan-out through trelvana's plain listener, its TLS
# listener and `ncat --broker --ssl`, and TLS handshakes per second (full and
# resumed) on trelvana's TLS listener and ncat's, all measured with
# trelvana_loadgen on 127.0.0.1. bench/all.sh (`make bench`) runs it;
# alone, it prints its table at the end:
#
#   bash bench/tls/run.sh [BUILD_DIR]        full run, a few minutes
#   BENCH_QUICK=1 bash bench/tls/run.sh      smoke run, seconds
#
# With BENCH_BASELINE, the baseline binary started exactly as trelvana_tls
# is (baseline_tls) takes its turn among them, in the fan-out and the
# handshakes. Every hub is started fresh for each measurement and stopped
# after it; the hubs take turns within each repetition, in a rotating
# order. The report gives medians over the repetitions, and ratios of those
# medians, which are the figures to compare: the machine is shared, so
# absolute figures vary from one run to the next.
#
# The certificate is a throwaway self-signed RSA 2048 one (the common
# default; what a handshake costs depends on it), made in the scratch
# directory.
#
# Environment:
#   BENCH_BUILD       build directory if not given as $1 (default: build)
#   BENCH_HUB         the hub binary (default: BUILD_DIR/trelvana)
#   BENCH_REPS        repetitions (default 3; quick 1)
#   BENCH_RESULTS     the results file (default BUILD_DIR/bench/tls.csv; quick:
#                     in the scratch directory)
#   BENCH_WINDOW      messages in flight per receiver, on average (default 16)
#   BENCH_SCALE       multiplies every message count (default 1)
#   BENCH_HANDSHAKES  seconds per handshake measurement (default 5; quick 1)
#   BENCH_PROCS       processes shaking hands (default 4)
#   BENCH_BASELINE    another trelvana binary (an earlier build), as baseline_tls
set -euo pipefail

BENCH_NAME=tls
# shellcheck source=../lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
BUILD=$(build_dir "${1:-}")
find_hub
find_loadgen
WINDOW=${BENCH_WINDOW:-16}
HANDSHAKE_PROCS=${BENCH_PROCS:-4}
SCALE=${BENCH_SCALE:-1}
SIZE=64
# Messages per fan-out run, by receiver count, chosen for runs of a few
# seconds each on loopback at the default window. ncat --broker --ssl relays
# one to two tenths as fast, so it is sent a sixteenth of them.
if (( QUICK )); then
    REPS=${BENCH_REPS:-1}; HANDSHAKE_S=${BENCH_HANDSHAKES:-1}; RECEIVER_COUNTS=(100)
    declare -A COUNT=([100]=$(( 2000 * SCALE )))
else
    REPS=${BENCH_REPS:-3}; HANDSHAKE_S=${BENCH_HANDSHAKES:-5}; RECEIVER_COUNTS=(100 1000)
    declare -A COUNT=([100]=$(( 40000 * SCALE )) [1000]=$(( 4000 * SCALE )))
fi
NCAT_DIVISOR=16
declare -A PROCS=([100]=2 [1000]=4)
HUBS=(trelvana_plain trelvana_tls ncat_tls)

HAVE_NCAT=0; command -v ncat >/dev/null && HAVE_NCAT=1
lift_fd_limit
start_work
if (( QUICK )); then RESULTS=${BENCH_RESULTS:-$WORK/tls.csv}; else RESULTS=${BENCH_RESULTS:-$BUILD/bench/tls.csv}; fi
HUB_COPY=$(copy_binary "$HUB" trelvana)
take_baseline
[[ -n $BASELINE ]] && HUBS+=(baseline_tls)
make_cert
CERT=$WORK/cert.pem KEY=$WORK/key.pem
HUB_PID=""

# start_hub KIND CASE: sets HUB_PID, PORT (where clients connect) and FLAGS
# (the tool's options). Handshakes are always TLS, and the hub's CPU time is
# read in fan-out only.
start_hub() {
    local plain tls log=$WORK/hub.log
    HUB_PID=""; PORT=""; FLAGS=()
    { read -r plain; read -r tls; } < <(free_ports 2) || return 1
    case $1 in
    trelvana_plain)
        "$HUB_COPY" --headless --bind 127.0.0.1 --port "$plain" >/dev/null 2>"$log" &
        HUB_PID=$!; PORT=$plain ;;
    trelvana_tls|baseline_tls)
        local binary=$HUB_COPY
        [[ $1 == baseline_tls ]] && binary=$BASELINE
        "$binary" --headless --bind 127.0.0.1 --port "$plain" \
            --tls-port "$tls" --tls-cert "$CERT" --tls-key "$KEY" >/dev/null 2>"$log" &
        HUB_PID=$!; PORT=$tls; FLAGS=(--tls) ;;
    ncat_tls)
        ncat --broker --ssl --ssl-cert "$CERT" --ssl-key "$KEY" --listen 127.0.0.1 "$tls" --max-conns 1100 \
            </dev/null >/dev/null 2>"$log" &
        HUB_PID=$!; PORT=$tls; FLAGS=(--tls --excludes-sender) ;;
    esac
    own "$HUB_PID"
    if [[ $2 == fanout* ]]; then FLAGS+=(--hub-pid "$HUB_PID"); else FLAGS=(); fi
    wait_port "$PORT" "$HUB_PID" && { [[ $1 == trelvana_plain || $1 == ncat_tls ]] || wait_port "$plain" "$HUB_PID"; }
}
KTLS="not available"
grep -qw tls /proc/sys/net/ipv4/tcp_available_ulp 2>/dev/null && KTLS="available"
say "tls bench: hub $HUB, tool $LOADGEN, $REPS repetition(s), window $WINDOW, $SIZE-byte messages, RSA 2048 certificate"
say "tls bench: kernel TLS $KTLS (tcp_available_ulp: $(cat /proc/sys/net/ipv4/tcp_available_ulp 2>/dev/null || echo '?'))"
(( HAVE_NCAT )) || say "tls bench: ncat not found; its columns stay empty"

for (( REP = 1; REP <= REPS; REP++ )); do
    say "repetition $REP of $REPS"
    mapfile -t order < <(rotated "$REP" "${HUBS[@]}")
    for receivers in "${RECEIVER_COUNTS[@]}"; do
        for hub in "${order[@]}"; do
            [[ $hub == ncat_* ]] && (( ! HAVE_NCAT )) && continue
            count=${COUNT[$receivers]}
            [[ $hub == ncat_* ]] && count=$(( count / NCAT_DIVISOR ))
            measure "fanout$receivers" "$hub" 300 --receivers "$receivers" --count "$count" --size "$SIZE" \
                --window "$WINDOW" --pace average --procs "${PROCS[$receivers]}" --timeout 60
        done
    done
    for hub in "${order[@]}"; do
        [[ $hub == trelvana_plain ]] && continue
        [[ $hub == ncat_* ]] && (( ! HAVE_NCAT )) && continue
        measure handshakes_full "$hub" 300 --handshakes "$HANDSHAKE_S" --procs "$HANDSHAKE_PROCS"
        measure handshakes_resumed "$hub" 300 --handshakes "$HANDSHAKE_S" --procs "$HANDSHAKE_PROCS" --resume
    done
done

tls_context() {
    context reps "$REPS"
    context window "$WINDOW"
    context size "$SIZE"
    context ktls "$KTLS"
    context ncat "$( (( HAVE_NCAT )) && ncat --version 2>&1 | sed -n 's/^Ncat: Version \([^ ]*\).*/\1/p' | head -n1)"
    context handshake_seconds "$HANDSHAKE_S"
}
finish tls "$(command_line bench/tls/run.sh BENCH_HANDSHAKES)" tls_context

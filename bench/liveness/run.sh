#!/usr/bin/env bash
# Room liveness: each attack of attack.py, and a history swarm from
# trelvana_loadgen --amplification, against one hub binary, headless and in its window
# (offscreen), one run each, every run timed by a talker's echo. With
# BENCH_BASELINE, the baseline binary started exactly as the headless hub is
# ("baseline") runs each setup too, next to the headless run, which of the
# two goes first alternating from one setup to the next.
# bench/all.sh (`make bench`) runs it; alone, it prints its table at the end:
#
#   bash bench/liveness/run.sh [BUILD_DIR]       about eight minutes (both modes)
#   BENCH_QUICK=1 bash bench/liveness/run.sh     smoke run, seconds
#
# Environment:
#   BENCH_BUILD      build directory if not given as $1 (default: build)
#   BENCH_HUB        the hub binary (default: BUILD_DIR/trelvana)
#   BENCH_RESULTS    the results file (default BUILD_DIR/bench/liveness.csv;
#                    quick: in the scratch directory)
#   LIVENESS_ONLY    a pattern; only setups whose title matches it run
#   LIVENESS_MODES   headless, window or both (default: both; quick: headless)
#   BENCH_BASELINE   another trelvana binary (an earlier build), beside the
#                    headless hub (about four minutes more)
#
# Runs on loopback only, every run bounded.
set -euo pipefail

BENCH_NAME=liveness
# shellcheck source=../lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
HERE=$BENCH_ROOT/bench/liveness
BUILD=$(build_dir "${1:-}")
find_hub
find_loadgen

# title|how: "attack SECONDS KIND ARGS..." (attack.py), "handshakes SECONDS
# WAVE" (tests/tls/handshakeflood.py beside attack.py's talker) or "swarm
# CLIENTS READERS SECONDS" (trelvana_loadgen --amplification).
SETUPS=(
    "no attacker: a flood and 20 fast readers|attack 30 trickle 0 1000"
    "slow reader at 400,000 B/s in a flood|attack 30 slow 400000"
    "60 lines of e and 524,000 U+0301, then %|attack 40 wide 60"
    "10 lines of 1 MB Devanagari, 0.5 s apart|attack 15 costly 10"
    "history swarm: 200 clients, 5 a second each, 500 fast readers|swarm 200 500 10"
    "100 readers at 100 KB/s in a flood|attack 30 trickle 100 100000"
    "100 readers at 1 KB/s in a flood|attack 20 trickle 100 1000"
    "one reader at 100 KB/s in a quiet room|attack 20 quiet 100000"
    "talker and 5 readers, nothing else|attack 20 talk"
    "talker and 5 readers, waves of 2000 TLS handshakes begun and left|handshakes 20 2000"
)
read -r -a MODES <<<"${LIVENESS_MODES:-headless window}"
if (( QUICK )); then
    SETUPS=(
        "talker and 5 readers, nothing else|attack 3 talk"
        "history swarm: 20 clients, 5 a second each, 50 fast readers|swarm 20 50 2"
    )
    read -r -a MODES <<<"${LIVENESS_MODES:-headless}"
fi

lift_fd_limit
start_work
if (( QUICK )); then RESULTS=${BENCH_RESULTS:-$WORK/liveness.csv}; else RESULTS=${BENCH_RESULTS:-$BUILD/bench/liveness.csv}; fi
HUB_COPY=$(copy_binary "$HUB" trelvana)
take_baseline
make_cert
HUB_PID=""; PORT=""; TLS_PORT=""

start_hub() {  # mode: every hub has a TLS door too, for the handshake flood
    local log=$WORK/hub.log options
    { read -r PORT; read -r TLS_PORT; } < <(free_ports 2) || return 1
    options=(--port "$PORT" --bind 127.0.0.1 --tls-port "$TLS_PORT" --tls-cert "$WORK/cert.pem"
             --tls-key "$WORK/key.pem")
    if [[ $1 == headless ]]; then
        "$HUB_COPY" --headless "${options[@]}" 2>"$log" &
    elif [[ $1 == baseline ]]; then
        "$BASELINE" --headless "${options[@]}" 2>"$log" &
    else
        QT_QPA_PLATFORM=offscreen "$HUB_COPY" "${options[@]}" 2>"$log" &
    fi
    HUB_PID=$!; own "$HUB_PID"
    wait_line "$log" "$HUB_PID" "listening on"
}
cuts() {  # the hub's own count of what it cut, from its status line
    kill -USR1 "$HUB_PID" 2>/dev/null || return 0
    sleep 0.3
    grep -a "connected" "$WORK/hub.log" | tail -1 | sed -n 's/.*(\(.*\)).*/\1/p'
}

run_setup() {  # how... -> the client's last line
    local seconds=$2 flood
    case $1 in
    attack) timeout 120 "$PYTHON" "$HERE/attack.py" "$PORT" "$seconds" "${@:3}" 2>&1 | tail -1 ;;
    handshakes)
        timeout 120 "$PYTHON" "$BENCH_ROOT/tests/tls/handshakeflood.py" "$TLS_PORT" "$seconds" "$3" \
            >"$WORK/flood.out" 2>&1 &
        flood=$!; own "$flood"
        printf '%s; ' "$(timeout 120 "$PYTHON" "$HERE/attack.py" "$PORT" "$seconds" talk 2>&1 | tail -1)"
        wait "$flood" || true
        disown_pid "$flood"
        tail -1 "$WORK/flood.out" ;;
    swarm)
        timeout 120 "$LOADGEN" --amplification --host 127.0.0.1 --port "$PORT" --hub-pid "$HUB_PID" --procs 4 \
            --receivers "$3" --spammer 0 --swarm "$2" --swarm-rate 5 --seconds "$4" --timeout 60 2>&1 >/dev/null |
            tail -1 ;;
    esac
}

run_one() {  # mode title how...: one setup against a fresh hub, its figures recorded
    local mode=$1 title=$2 line cut p50
    shift 2
    RUN=$(( RUN + 1 )); REP=1
    if ! start_hub "$mode"; then
        say "  $mode | $title: the hub did not start"
        record "$title" "$mode" fail did_not_start
        stop_hub "hub ($mode)"; return 0
    fi
    line=$(run_setup "$@" || true)
    cut=$(cuts)
    stop_hub "hub ($mode)"
    say "  $mode | $title | $line | $cut"
    # Both clients say "p50 X ms, p99 Y ms, max Z ms" of the talker's echo.
    p50=$(sed -n 's/.*p50 \([0-9.]*\) ms.*/\1/p' <<<"$line" | head -n1)
    if [[ -z $p50 ]]; then record "$title" "$mode" fail "${line:-no_output}"; return 0; fi
    record "$title" "$mode" ok 1
    record "$title" "$mode" p50 "$p50"
    record "$title" "$mode" p99 "$(sed -n 's/.*p99 \([0-9.]*\) ms.*/\1/p' <<<"$line" | head -n1)"
    record "$title" "$mode" max "$(sed -n 's/.*max \([0-9.]*\) ms.*/\1/p' <<<"$line" | head -n1)"
    record "$title" "$mode" said "$line"
    record "$title" "$mode" cuts "$cut"
}

for mode in "${MODES[@]}"; do
    turn=0
    for setup in "${SETUPS[@]}"; do
        title=${setup%%|*}
        [[ -z ${LIVENESS_ONLY:-} || $title =~ $LIVENESS_ONLY ]] || continue
        read -r -a how <<<"${setup#*|}"
        hubs=("$mode")
        if [[ $mode == headless && -n $BASELINE ]]; then
            turn=$(( turn + 1 ))
            mapfile -t hubs < <(rotated "$turn" headless baseline)
        fi
        for hub in "${hubs[@]}"; do run_one "$hub" "$title" "${how[@]}"; done
    done
done

liveness_context() { for setup in "${SETUPS[@]}"; do context setup "${setup%%|*}"; done; }
finish liveness "$(command_line bench/liveness/run.sh LIVENESS_ONLY LIVENESS_MODES)" liveness_context

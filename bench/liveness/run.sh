#!/usr/bin/env bash
# Room liveness: each attack of attack.py, and a history swarm from
# trelvana_loadgen --amplification, against one hub binary, headless and in its window
# (offscreen), one run each. Prints what each run printed, one line a run.
#
#   bench/liveness/run.sh HUB [BUILD]    BUILD holds trelvana_loadgen (default: build)
#
# Runs on loopback only, every run bounded; about five minutes a binary.
set -euo pipefail

HUB=$(realpath "$1")
BUILD=${2:-build}
HERE=$(dirname "$(realpath "$0")")
LOADGEN=$(realpath "$BUILD/trelvana_loadgen")
PORT=${LIVENESS_PORT:-5900}
HUB_PID=""

stop_hub() {
    if [[ -n $HUB_PID ]]; then
        kill "$HUB_PID" 2>/dev/null || true
        wait "$HUB_PID" 2>/dev/null || true
    fi
    HUB_PID=""
}
trap stop_hub EXIT

start_hub() {  # mode
    PORT=$((PORT + 2))
    # Every hub has a TLS endpoint too, on the next port, for the handshake flood.
    local options=(--port "$PORT" --bind 127.0.0.1 --tls-port $((PORT + 1)) --tls-cert "$WORK/cert.pem"
                   --tls-key "$WORK/key.pem")
    if [[ $1 == headless ]]; then
        "$HUB" --headless "${options[@]}" 2>"$WORK/hub.err" &
    else
        QT_QPA_PLATFORM=offscreen "$HUB" "${options[@]}" 2>"$WORK/hub.err" &
    fi
    HUB_PID=$!
    for _ in $(seq 100); do
        grep -q "listening on" "$WORK/hub.err" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "liveness: the hub did not start" >&2
    return 1
}

# The hub's own count of what it cut, from its status line.
cuts() {
    kill -USR1 "$HUB_PID" 2>/dev/null || return 0
    sleep 0.3
    grep -a "connected" "$WORK/hub.err" | tail -1 | sed -n 's/.*(\(.*\)).*/hub: \1/p'
}

WORK=$(mktemp -d)
trap 'stop_hub; rm -rf "$WORK"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/key.pem" -out "$WORK/cert.pem" -days 1 \
    -subj /CN=localhost 2>/dev/null

SETUPS=(
    "no attacker: a flood and 20 fast readers|attack trickle 30 0 1000"
    "slow reader at 400,000 B/s in a flood|attack slow 30 400000"
    "60 lines of e and 524,000 U+0301, then %|attack wide 40 60"
    "10 lines of 1 MB Devanagari, 0.5 s apart|attack costly 15 10"
    "history swarm: 200 clients, 5 a second each, 500 fast readers|swarm"
    "100 readers at 100 KB/s in a flood|attack trickle 30 100 100000"
    "100 readers at 1 KB/s in a flood|attack trickle 20 100 1000"
    "one reader at 100 KB/s in a quiet room|attack quiet 20 100000"
    "talker and 5 readers, nothing else|attack talk 20"
    "talker and 5 readers, waves of 2000 TLS handshakes begun and left|handshakes 20 2000"
)

# LIVENESS_ONLY: a pattern; only setups whose title matches it run.
for mode in headless window; do
    for setup in "${SETUPS[@]}"; do
        title=${setup%%|*}
        [[ -z ${LIVENESS_ONLY:-} || $title =~ $LIVENESS_ONLY ]] || continue
        read -r -a how <<<"${setup#*|}"
        start_hub "$mode"
        if [[ ${how[0]} == attack ]]; then
            line=$(timeout 120 python3 "$HERE/attack.py" "$PORT" "${how[2]}" "${how[1]}" "${how[@]:3}" 2>&1 | tail -1)
        elif [[ ${how[0]} == handshakes ]]; then
            timeout 120 python3 "$HERE/../../tests/tls/handshakeflood.py" $((PORT + 1)) "${how[1]}" "${how[2]}" \
                >"$WORK/flood.out" 2>&1 &
            flood=$!
            line=$(timeout 120 python3 "$HERE/attack.py" "$PORT" "${how[1]}" talk 2>&1 | tail -1)
            wait "$flood" || true
            line="$line; $(tail -1 "$WORK/flood.out")"
        else
            line=$(timeout 120 "$LOADGEN" --amplification --host 127.0.0.1 --port "$PORT" --hub-pid "$HUB_PID" --procs 4 \
                --receivers 500 --spammer 0 --swarm 200 --swarm-rate 5 --seconds 10 --timeout 60 2>&1 >/dev/null | tail -1)
        fi
        echo "$mode | $title | $line | $(cuts)"
        stop_hub
    done
done

#!/usr/bin/env bash
# What peers can make a hub hold: each attack of held.py against a fresh
# headless hub, beside attack.py's talker (a 10-byte line every 50 ms, timed
# by its echo). Prints one line an attack: held.py's memory figures, the
# talker's, and the hub's status line (who was cut, and why).
#
#   bench/liveness/held.sh HUB [SECONDS] [ATTACK...]   (default: 15 s, every attack)
#
# Loopback only; every run bounded (about 40 s an attack at 15 s).
set -euo pipefail

HUB=$(realpath "$1")
SECONDS_EACH=${2:-15}
shift $(($# > 2 ? 2 : $#))
ATTACKS=("$@")
[[ ${#ATTACKS[@]} -gt 0 ]] || ATTACKS=(ping frame fragments header hello)
HERE=$(dirname "$(realpath "$0")")
PORT=${HELD_PORT:-6100}
HUB_PID=""
WORK=$(mktemp -d)

stop_hub() {
    if [[ -n $HUB_PID ]]; then
        kill "$HUB_PID" 2>/dev/null || true
        wait "$HUB_PID" 2>/dev/null || true
    fi
    HUB_PID=""
}
trap 'stop_hub; rm -rf "$WORK"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/key.pem" -out "$WORK/cert.pem" -days 1 \
    -subj /CN=localhost 2>/dev/null

for attack in "${ATTACKS[@]}"; do
    PORT=$((PORT + 3))
    # The web door speaks TLS when the hub has a TLS door: the WebSocket
    # attacks go to a hub without one.
    door=(--web-port $((PORT + 1)))
    [[ $attack == hello ]] && door=(--tls-port $((PORT + 1)) --tls-cert "$WORK/cert.pem" --tls-key "$WORK/key.pem")
    "$HUB" --headless --port "$PORT" --bind 127.0.0.1 "${door[@]}" 2>"$WORK/hub.err" &
    HUB_PID=$!
    for _ in $(seq 100); do
        grep -q "listening for" "$WORK/hub.err" 2>/dev/null && break
        sleep 0.05
    done
    timeout 120 /usr/bin/python3 "$HERE/attack.py" "$PORT" $((SECONDS_EACH * 2)) talk >"$WORK/talk.out" 2>&1 &
    talker=$!
    sleep 0.5
    held=$(timeout 120 /usr/bin/python3 "$HERE/held.py" "$attack" $((PORT + 1)) "$HUB_PID" "$SECONDS_EACH" 2>&1 | tail -1)
    wait "$talker" || true
    kill -USR1 "$HUB_PID"
    sleep 0.3
    status=$(grep -a "connected" "$WORK/hub.err" | tail -1)
    echo "$held | $(tail -1 "$WORK/talk.out" | cut -d';' -f1) | $status"
    stop_hub
done

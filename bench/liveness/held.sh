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

BENCH_NAME=held
# shellcheck source=../lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
HUB=$(realpath "$1")
SECONDS_EACH=${2:-15}
shift $(($# > 2 ? 2 : $#))
ATTACKS=("$@")
[[ ${#ATTACKS[@]} -gt 0 ]] || ATTACKS=(ping frame fragments header hello)
HERE=$BENCH_ROOT/bench/liveness
start_work
make_cert

for attack in "${ATTACKS[@]}"; do
    { read -r PORT; read -r DOOR; } < <(free_ports 2)
    # The web door speaks TLS when the hub has a TLS door: the WebSocket
    # attacks go to a hub without one.
    door=(--web-port "$DOOR")
    [[ $attack == hello ]] && door=(--tls-port "$DOOR" --tls-cert "$WORK/cert.pem" --tls-key "$WORK/key.pem")
    "$HUB" --headless --port "$PORT" --bind 127.0.0.1 "${door[@]}" 2>"$WORK/hub.err" &
    HUB_PID=$!; own "$HUB_PID"
    wait_line "$WORK/hub.err" "$HUB_PID" "listening for" || die "the hub did not start"
    timeout 120 "$PYTHON" "$HERE/attack.py" "$PORT" $((SECONDS_EACH * 2)) talk >"$WORK/talk.out" 2>&1 &
    talker=$!; own "$talker"
    sleep 0.5
    held=$(timeout 120 "$PYTHON" "$HERE/held.py" "$attack" "$DOOR" "$HUB_PID" "$SECONDS_EACH" 2>&1 | tail -1)
    wait "$talker" || true
    disown_pid "$talker"
    kill -USR1 "$HUB_PID"
    sleep 0.3
    status=$(grep -a "connected" "$WORK/hub.err" | tail -1)
    echo "$held | $(tail -1 "$WORK/talk.out" | cut -d';' -f1) | $status"
    stop_process "$HUB_PID" hub
done

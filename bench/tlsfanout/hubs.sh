# What bench/tls/run.sh and bench/web/run.sh share: free ports, waiting
# for a hub to listen, stopping it, and the results file's rows. Sourced;
# the caller sets HUB_PID, RESULTS and WORK.

free_port() {  # a port nobody listens on, below the ephemeral range
    local i p
    for (( i = 0; i < 50; i++ )); do
        p=$(( 20000 + RANDOM % 12000 ))
        [[ -z $(ss -Htln "sport = :$p" 2>/dev/null) ]] && { echo "$p"; return 0; }
    done
    return 1
}

wait_listening() {  # port: 10 s for the hub (HUB_PID) to listen on it
    local i
    for (( i = 0; i < 100; i++ )); do
        [[ -n $(ss -Htln "sport = :$1" 2>/dev/null) ]] && return 0
        kill -0 "$HUB_PID" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

stop_hub() {  # SIGTERM, 5 s grace, then SIGKILL
    local i
    [[ -n $HUB_PID ]] || return 0
    kill -TERM "$HUB_PID" 2>/dev/null || true
    for (( i = 0; i < 50; i++ )); do kill -0 "$HUB_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$HUB_PID" 2>/dev/null || true
    wait "$HUB_PID" 2>/dev/null || true
    HUB_PID=""
}

# record REP HUB CASE RECEIVERS LINE: the tool's key=value pairs as rows.
record() {
    local pair
    for pair in $5; do
        printf '%s,%s,%s,%s,%s,%s\n' "$1" "$2" "$3" "$4" "${pair%%=*}" "${pair#*=}" >>"$RESULTS"
    done
}

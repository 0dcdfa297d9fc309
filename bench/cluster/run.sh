#!/usr/bin/env bash
# One room across several hubs: the same load on one hub and on a room of 2
# and 4 hubs carried by a NATS JetStream stream (`trelvana --cluster`), each
# hub on one I/O thread with its share of the receivers, and one hub without
# --cluster beside them (what the detour through NATS costs); and the room
# of 4 hubs on a NATS cluster of three nats-servers (routes between them on
# loopback) with the stream on all three (--cluster-replicas 3), beside the
# room of 4 on one server (what the replicas cost). With BENCH_BASELINE, the
# rooms of 1 and 4 hubs once more with the baseline binary for every hub
# (baseline_room1, baseline_room4), in the same rotation: this build against
# the baseline both on one hub and where the room spans hubs.
#
#   bash bench/cluster/run.sh [BUILD_DIR]       full run, a few minutes
#   BENCH_QUICK=1 bash bench/cluster/run.sh     smoke run, under a minute
#
# The sender(s) are on the first hub; the receivers are spread over the hubs
# in equal blocks (trelvana_loadgen --ports). A message counts as delivered
# when a receiver has it, on whichever hub. Per configuration and
# repetition (the configurations take turns, in a rotating order):
#   throughput  S senders, W messages in flight each, M messages each:
#               deliveries/s over all receivers, and the CPU time the hubs
#               (summed) and nats-server used in that time, per delivery
#   latency     one message in flight: time from its send until every
#               receiver has it (p50, p99)
# Every hub, and the nats-server(s) with fresh stores, are started for each
# run and stopped after it. The nats-servers' CPU is counted for the one
# server only (room4r3 shows none). All traffic stays on 127.0.0.1.
#
# Environment:
#   BENCH_BUILD      build directory if not given as $1 (default: build)
#   BENCH_REPS       repetitions, medians are reported (default 3; quick 1)
#   BENCH_RECEIVERS  receivers in all (default 4000; quick 400)
#   BENCH_SENDERS    senders, on the first hub (default 1)
#   BENCH_MESSAGES   messages per sender in a throughput run (default 6000; quick 300)
#   BENCH_WINDOW     messages in flight per sender (default 256)
#   BENCH_PROBES     messages of a latency run (default 200; quick 40)
#   BENCH_PROCS      receiver processes of the load generator (default: cores - 7, 1..8)
#   BENCH_CONFIGS    only these configurations (single room1 room2 room4 room4r3,
#                    and with a baseline baseline_room1 baseline_room4)
#   BENCH_BASELINE   another trelvana binary (an earlier build), as above
#   BENCH_BUDGET     seconds; no new repetition starts after this (default 540)
#   BENCH_RESULTS    the results file (default BUILD_DIR/bench/cluster.csv;
#                    quick: in the scratch directory)
#   BENCH_HUB, BENCH_LOADGEN, BENCH_NATS   binaries (default: BUILD_DIR's, nats-server on PATH)
set -euo pipefail

BENCH_NAME=cluster
# shellcheck source=../lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
BUILD=$(build_dir "${1:-}")
if (( QUICK )); then
    REPS=${BENCH_REPS:-1}; RECEIVERS=${BENCH_RECEIVERS:-400}; MESSAGES=${BENCH_MESSAGES:-300}
    PROBES=${BENCH_PROBES:-40}; TMO=20
else
    REPS=${BENCH_REPS:-3}; RECEIVERS=${BENCH_RECEIVERS:-4000}; MESSAGES=${BENCH_MESSAGES:-6000}
    PROBES=${BENCH_PROBES:-200}; TMO=60
fi
SENDERS=${BENCH_SENDERS:-1}
WINDOW=${BENCH_WINDOW:-256}
BUDGET=${BENCH_BUDGET:-540}
ROOM=bench

find_loadgen
find_hub
# Read whole: grep -q would leave the tool writing into a closed pipe.
[[ $("$LOADGEN" --help 2>&1) == *--ports* ]] || die "$LOADGEN has no --ports (rebuild it)"
NATS=${BENCH_NATS:-$(command -v nats-server || true)}
[[ -n $NATS && -x $NATS ]] || die "nats-server not found (BENCH_NATS)"

CONFIGS_ALL=("single|plain|1" "room1|room|1" "room2|room|2" "room4|room|4" "room4r3|replicas|4")
[[ -n ${BENCH_BASELINE:-} ]] && CONFIGS_ALL+=("baseline_room1|room|1" "baseline_room4|room|4")
CONFIGS=()
for entry in "${CONFIGS_ALL[@]}"; do
    if [[ -z ${BENCH_CONFIGS:-} || " $BENCH_CONFIGS " == *" ${entry%%|*} "* ]]; then CONFIGS+=("$entry"); fi
done
(( ${#CONFIGS[@]} )) || die "BENCH_CONFIGS names no configuration"
for entry in "${CONFIGS[@]}"; do
    (( RECEIVERS % ${entry##*|} == 0 )) || die "BENCH_RECEIVERS ($RECEIVERS) must split evenly over ${entry##*|} hubs"
done

lift_fd_limit
(( RECEIVERS + SENDERS + 64 <= FDMAX )) || die "ulimit -n $FDMAX is too low for $RECEIVERS receivers"
CORES=$(nproc 2>/dev/null || echo 2)
PROCS=${BENCH_PROCS:-$(( CORES - 7 < 1 ? 1 : (CORES - 7 > 8 ? 8 : CORES - 7) ))}

start_work
if (( QUICK )); then RESULTS=${BENCH_RESULTS:-$WORK/cluster.csv}; else RESULTS=${BENCH_RESULTS:-$BUILD/bench/cluster.csv}; fi
HUB=$(copy_binary "$HUB" trelvana)
take_baseline
HUB_PIDS=(); HUB_PORTS=(); NATS_PID=""; NATS_MORE=()

# start_room MODE HUBS BINARY: the nats-server (fresh store) and the hubs,
# or the one plain hub; sets HUB_PIDS, HUB_PORTS, BROKER_PID. Non-zero if
# something did not come up (its log is shown).
start_room() {
    local mode=$1 n=$2 binary=$3 h log port url="" args=()
    HUB_PIDS=(); HUB_PORTS=(); BROKER_PID=""
    if [[ $mode == room ]]; then
        port=$(free_port) || return 1
        rm -rf "$WORK/store"; mkdir -p "$WORK/store"
        "$NATS" -js -a 127.0.0.1 -p "$port" -sd "$WORK/store" >"$WORK/nats.log" 2>&1 &
        NATS_PID=$!; BROKER_PID=$NATS_PID; own "$NATS_PID"
        wait_line "$WORK/nats.log" "$NATS_PID" "Server is ready" || { say "  nats-server did not start"; tail -n 5 "$WORK/nats.log" >&2; return 1; }
        url=nats://127.0.0.1:$port
        args=(--cluster "$url" --room "$ROOM")
    elif [[ $mode == replicas ]]; then
        start_nats_cluster || return 1
        url=$NATS_URLS
        args=(--cluster "$url" --cluster-replicas 3 --room "$ROOM")
    fi
    # One after the other, each up before the next starts.
    for (( h = 0; h < n; h++ )); do
        log=$WORK/hub$h.log
        "$binary" --headless --threads 1 --port 0 --bind 127.0.0.1 "${args[@]}" >/dev/null 2>"$log" &
        HUB_PIDS+=("$!"); own "$!"
        # 20 s: the first hub on a NATS cluster that has just started waits
        # for its servers to find each other (up to 10 s).
        if ! wait_line "$log" "${HUB_PIDS[h]}" "trelvana: listening on" 200 ||
           { [[ -n $url ]] && ! wait_line "$log" "${HUB_PIDS[h]}" "room $ROOM over NATS"; }; then
            say "  hub $h did not start"; sed 's/^/    /' "$log" | head -n 5 >&2 || true
            return 1
        fi
        HUB_PORTS+=("$(port_in_log "$log" "trelvana: listening on")")
    done
    return 0
}

# start_nats_cluster: three nats-servers with JetStream, fresh stores, routes
# to each other on loopback; sets NATS_PID (the first), NATS_MORE, NATS_URLS.
start_nats_cluster() {
    local i ports=() routes=() pids=() all
    mapfile -t ports < <(free_ports 6) || return 1
    (( ${#ports[@]} == 6 )) || return 1
    for (( i = 0; i < 3; i++ )); do routes+=("nats://127.0.0.1:${ports[i + 3]}"); done
    all=$(IFS=,; echo "${routes[*]}")
    NATS_URLS=""
    for (( i = 0; i < 3; i++ )); do
        rm -rf "$WORK/store$i"; mkdir -p "$WORK/store$i"
        "$NATS" -js -a 127.0.0.1 -p "${ports[i]}" -n "bench-$i" -sd "$WORK/store$i" --cluster_name trelvana-bench \
            --cluster "${routes[i]}" --routes "$all" >"$WORK/nats$i.log" 2>&1 &
        pids+=("$!"); own "$!"
        NATS_URLS+=${NATS_URLS:+,}nats://127.0.0.1:${ports[i]}
    done
    NATS_PID=${pids[0]}; NATS_MORE=("${pids[@]:1}")
    for (( i = 0; i < 3; i++ )); do
        wait_line "$WORK/nats$i.log" "${pids[i]}" "Server is ready" ||
            { say "  nats-server $i did not start"; tail -n 5 "$WORK/nats$i.log" >&2; return 1; }
    done
}

stop_room() {
    local h p
    for h in "${!HUB_PIDS[@]}"; do stop_process "${HUB_PIDS[h]}" "hub ($1)"; done
    HUB_PIDS=(); HUB_PORTS=()
    if [[ -n $NATS_PID ]]; then stop_process "$NATS_PID" nats-server; NATS_PID=""; fi
    for p in "${NATS_MORE[@]}"; do stop_process "$p" nats-server; done
    NATS_MORE=()
    BROKER_PID=""
    rm -rf "$WORK"/store*
}

# run_case CONFIG MODE HUBS CASE (tp or lat)
run_case() {
    local c=$1 mode=$2 n=$3 k=$4 out=$WORK/lg.out err=$WORK/lg.err rc=0 line e p key ports extra=() binary=$HUB
    RUN=$(( RUN + 1 ))
    [[ $c == baseline_* ]] && binary=$BASELINE
    if ! start_room "$mode" "$n" "$binary"; then
        record "$k" "$c" fail did_not_start
        stop_room "$c"
        return 0
    fi
    ports=$(IFS=,; echo "${HUB_PORTS[*]}")
    for p in "${HUB_PIDS[@]}"; do extra+=(--hub-pid "$p"); done
    [[ -n $BROKER_PID ]] && extra+=(--broker-pid "$BROKER_PID")
    case $k in
    tp) extra+=(--senders "$SENDERS" --count "$MESSAGES" --window "$WINDOW") ;;
    lat) extra+=(--latency --count "$PROBES") ;;
    esac
    run_bounded $(( TMO + 20 )) "$out" "$err" "$LOADGEN" --host 127.0.0.1 --ports "$ports" --receivers "$RECEIVERS" \
        --procs "$PROCS" --size 64 --timeout "$TMO" "${extra[@]}" || rc=$?
    stop_room "$c"
    line=$(result_or_record "$k" "$c" "$rc" "$out" "$err") || return 0
    record "$k" "$c" reconnects "$(kv reconnects <<<"$line")"
    case $k in
    tp)
        for key in deliveries seconds deliveries_per_s hub_cpu_s hub_cpu_ns_per_delivery broker_cpu_s \
                   broker_cpu_ns_per_delivery hub_cpu_each_s receiver_reads; do
            record "$k" "$c" "$key" "$(kv "$key" <<<"$line")"
        done
        e=$(kv hub_cpu_each_s <<<"$line"); p=$(kv broker_cpu_ns_per_delivery <<<"$line")
        say "  $c: $(kv deliveries_per_s <<<"$line") deliveries/s, hubs $(kv hub_cpu_ns_per_delivery <<<"$line") ns CPU/delivery${e:+ (CPU s each: $e)}${p:+, nats-server $p ns/delivery}" ;;
    lat)
        for key in lat_samples lat_p50_us lat_p99_us lat_max_us; do record "$k" "$c" "$key" "$(kv "$key" <<<"$line")"; done
        say "  $c: latency p50 $(kv lat_p50_us <<<"$line") us, p99 $(kv lat_p99_us <<<"$line") us" ;;
    esac
}

say "cluster bench: hub $HUB, loadgen $LOADGEN, nats-server $NATS"
say "  $RECEIVERS receivers, $SENDERS sender(s) x $MESSAGES messages, window $WINDOW, $PROBES probes, $PROCS receiver processes, $CORES cores"
done_reps=0
for (( rep = 1; rep <= REPS; rep++ )); do
    REP=$rep
    if (( SECONDS - T0 > BUDGET )); then break; fi
    mapfile -t order < <(rotated "$rep" "${CONFIGS[@]}")
    say "[rep $rep/$REPS, $(( SECONDS - T0 ))s] $(for e in "${order[@]}"; do printf '%s ' "${e%%|*}"; done)"
    for entry in "${order[@]}"; do
        IFS='|' read -r c mode n <<<"$entry"
        run_case "$c" "$mode" "$n" tp
        run_case "$c" "$mode" "$n" lat
    done
    done_reps=$rep
done
(( done_reps < REPS )) && echo "time budget (${BUDGET}s) reached: $done_reps of $REPS repetitions completed" >>"$NOTES"

cluster_context() {
    context nats "$("$NATS" --version 2>&1 | head -n1)"
    context reps "$done_reps"
    context receivers "$RECEIVERS"
    context senders "$SENDERS"
    context messages "$MESSAGES"
    context window "$WINDOW"
    context probes "$PROBES"
    context procs "$PROCS"
    for entry in "${CONFIGS[@]}"; do context config "$entry"; done
}
finish cluster "$(command_line bench/cluster/run.sh BENCH_RECEIVERS BENCH_SENDERS BENCH_MESSAGES BENCH_PROBES \
    BENCH_PROCS BENCH_CONFIGS BENCH_BUDGET)" cluster_context
bad=$(failed_runs)
[[ -z $bad ]] || { say "cluster bench: some runs failed:"; say "$bad"; exit 1; }

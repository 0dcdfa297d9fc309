#!/usr/bin/env bash
# The plain door: compares the trelvana hub (at its default thread count and
# on one I/O thread, --threads 1) with lean-mt (bench/lean_mt.c, a minimal
# multi-threaded broadcaster on the hub's default thread count), the ceiling
# (bench/ceiling.c, a minimal single-threaded epoll broadcaster) and
# `ncat --broker` on loopback, and measures trelvana (and a baseline) with a
# client asking for the history in a loop (amplification). Every figure of
# every run goes to the results file; bench/all.sh (`make bench`) runs this
# beside the other doors and renders docs/bench.md and docs/bench.png from
# them all. Alone, it prints its tables at the end.
#
#   bash bench/run.sh [BUILD_DIR]        full run, about ten minutes
#   BENCH_QUICK=1 bash bench/run.sh      smoke run, seconds
#
# Environment:
#   BENCH_BUILD   build directory if not given as $1 (default: build)
#   BENCH_REPS    repetitions, medians are reported (default 5)
#   BENCH_SCALE   multiplies every message count (default 1)
#   BENCH_WINDOW  messages in flight per sender in throughput cases (default 256)
#   BENCH_BUDGET  seconds; no new case starts after this (default 840)
#   BENCH_RESULTS the results file (default: BUILD_DIR/bench/results.csv; a
#                 smoke run's stays in its scratch directory)
#   BENCH_COUNT   0: no pass that counts the hubs' system calls (default 1,
#                 when perf can count them)
#   BENCH_PROCS   receiver processes for large runs (default: cores - 1, 1..4)
#   BENCH_HUB, BENCH_LOADGEN, BENCH_CEILING, BENCH_LEAN_MT
#                   binaries, if not in the build directory
#   BENCH_BASELINE  another trelvana binary (an earlier build) run headless
#                   beside this one in every case; the report adds the ratios
#   BENCH_CASES     only these cases (names from CASES_FULL, space-separated)
#   BENCH_HUBS      only these hubs (trelvana trelvana_t1 lean-mt ceiling ncat
#                   trelvana_gui baseline)
#
# Every hub is started fresh for each case and stopped after it, the hubs are
# run in turn within each repetition (in a rotating order), and all traffic
# stays on 127.0.0.1. After the timed repetitions, the in-flight sweep runs
# once more with each hub's system calls counted by `perf stat` (tracepoint
# counters, in the kernel) over the measured part of the run only; those runs
# are not among the timed ones.
set -euo pipefail

BENCH_NAME=bench
# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
BUILD=$(build_dir "${1:-}")
REPS=${BENCH_REPS:-5}
SCALE=${BENCH_SCALE:-1}
# Messages in flight per sender in the throughput cases. A window of a few
# messages makes every case a measure of round-trip time (the latency cases
# measure that); a wide one keeps each hub busy, which is what throughput is.
WINDOW=${BENCH_WINDOW:-256}
BUDGET=${BENCH_BUDGET:-840}
COUNT=${BENCH_COUNT:-1}

find_loadgen
CEILING=${BENCH_CEILING:-$(find_tool trelvana_ceiling)} || die "trelvana_ceiling not found in $BUILD"
LEAN_MT=${BENCH_LEAN_MT:-$(find_tool trelvana_lean_mt)} || die "trelvana_lean_mt not found in $BUILD"
# Its default is the hub's; its usage line says what that is here.
LEAN_THREADS=$("$LEAN_MT" --help 2>&1 | sed -n 's/.*default: \([0-9][0-9]*\) here.*/\1/p' || true)
HUB=${BENCH_HUB:-$BUILD/trelvana}
HAVE_HUB=0; [[ -x $HUB ]] && HAVE_HUB=1
HAVE_NCAT=0; command -v ncat >/dev/null && HAVE_NCAT=1
HAVE_XVFB=0; command -v xvfb-run >/dev/null && HAVE_XVFB=1
# Counting system calls needs perf and the syscall tracepoints (root, or a
# permissive perf_event_paranoid).
HAVE_PERF=0
if command -v perf >/dev/null && perf stat -e raw_syscalls:sys_enter -x, -o /dev/null true 2>/dev/null; then HAVE_PERF=1; fi

lift_fd_limit
CORES=$(nproc 2>/dev/null || echo 2)
PROCS_BIG=${BENCH_PROCS:-$(( CORES - 1 < 1 ? 1 : (CORES - 1 > 4 ? 4 : CORES - 1) ))}
procs_for() { (( $1 <= 200 )) && echo $(( PROCS_BIG < 2 ? PROCS_BIG : 2 )) || echo "$PROCS_BIG"; }

start_work
# A smoke run keeps its results in the scratch directory, so that it never
# replaces a full run's.
if (( QUICK )); then RESULTS=${BENCH_RESULTS:-$WORK/results.csv}; else RESULTS=${BENCH_RESULTS:-$BUILD/bench/results.csv}; fi
(( HAVE_HUB )) && HUB=$(copy_binary "$HUB" trelvana)
take_baseline
HUB_PID=""; HUB_WAIT=""; HUB_PORT=""; PERF_PID=""

# --- hubs ------------------------------------------------------------------

wait_listen_line() {  # log pattern -> sets HUB_PORT; 10 s at most
    wait_line "$1" "$HUB_WAIT" "$2" || return 1
    HUB_PORT=$(port_in_log "$1" "$2")
    [[ -n $HUB_PORT ]]
}

# start_hub KIND: sets HUB_PID (the process measured), HUB_WAIT (our child),
# HUB_PORT. Returns non-zero if it did not come up.
start_hub() {
    local kind=$1 log=$WORK/hub.log i
    : >"$log"; HUB_PID=""; HUB_WAIT=""; HUB_PORT=""
    case $kind in
    trelvana|trelvana_t1|baseline)
        local binary=$HUB extra=()
        [[ $kind == baseline ]] && binary=$BASELINE
        [[ $kind == trelvana_t1 ]] && extra=(--threads 1)
        "$binary" --headless "${extra[@]}" --bind 127.0.0.1 --port 0 >/dev/null 2>"$log" &
        HUB_PID=$!; HUB_WAIT=$HUB_PID; own "$HUB_PID"
        wait_listen_line "$log" "trelvana: listening on" || return 1 ;;
    trelvana_gui)
        local pidf=$WORK/gui.pid; rm -f "$pidf"
        # The shell records its pid and becomes the hub, so the pid measured
        # is the hub's, not xvfb-run's or the X server's.
        # shellcheck disable=SC2016  # expanded by that inner shell
        xvfb-run -a sh -c 'echo $$ >"$1"; shift; exec "$@"' sh "$pidf" \
            "$HUB" --bind 127.0.0.1 --port 0 >/dev/null 2>"$log" &
        HUB_WAIT=$!; own "$HUB_WAIT" TERM   # xvfb-run stops its X server once its command is gone
        wait_listen_line "$log" "trelvana: listening on" || return 1
        for (( i = 0; i < 50; i++ )); do [[ -s $pidf ]] && break; sleep 0.1; done
        HUB_PID=$(cat "$pidf" 2>/dev/null) || return 1
        own "$HUB_PID" ;;
    ceiling)
        "$CEILING" --bind 127.0.0.1 --port 0 >/dev/null 2>"$log" &
        HUB_PID=$!; HUB_WAIT=$HUB_PID; own "$HUB_PID"
        wait_listen_line "$log" "ceiling: listening on" || return 1 ;;
    lean-mt)
        "$LEAN_MT" --bind 127.0.0.1 --port 0 >/dev/null 2>"$log" &
        HUB_PID=$!; HUB_WAIT=$HUB_PID; own "$HUB_PID"
        wait_listen_line "$log" "lean_mt: listening on" || return 1 ;;
    ncat)
        HUB_PORT=$(free_port) || return 1
        ncat --broker --listen 127.0.0.1 "$HUB_PORT" --max-conns 1100 </dev/null >/dev/null 2>"$log" &
        HUB_PID=$!; HUB_WAIT=$HUB_PID; own "$HUB_PID"
        wait_port "$HUB_PORT" "$HUB_PID" ;;
    esac
}

stop_hub() {  # kind
    [[ -n $HUB_WAIT ]] && stop_process "${HUB_PID:-$HUB_WAIT}" "$1" "$HUB_WAIT"
    HUB_PID=""; HUB_WAIT=""; HUB_PORT=""
}

# --- cases -----------------------------------------------------------------
# name|kind|receivers|senders|count[|window]   (count: messages per sender;
# window: messages in flight per sender, WINDOW if not given)
# kind: tp = throughput, lat = latency, mem = idle connections held,
# chat = throughput with chat lines (words and spaces, 40..120 bytes) instead
# of 64 bytes of one repeated byte, which merge into one long word.
# The in-flight sweep (w*, with fan100 and fan1000 as its points at WINDOW)
# asks the same fan-outs with fewer messages in flight; its counts keep each
# run near a second.
# amp = history amplification (trelvana_loadgen --amplification): the receivers read, the
# one sender asks for the history in a loop, and a client beside them times
# its echo for AMP_SECONDS; count is each receiver's reading rate in bytes/s
# (0: as fast as it arrives). 235 KB/s each makes the room slower than the
# hub, which is where the hub must pace the spammer.
CASES_FULL=(
    "fan100|tp|100|1|240000"
    "fan1000|tp|1000|1|24000"
    "chat100|chat|100|1|240000"
    "chat1000|chat|1000|1|24000"
    "fan5000|tp|5000|1|4800"
    "fan10000|tp|10000|1|2400"
    "snd10|tp|1000|10|2400"
    "snd100|tp|1000|100|240"
    "lat100|lat|100|1|500"
    "lat1000|lat|1000|1|200"
    "mem10000|mem|10000|1|0"
    "mem1000|mem|1000|1|0"
    "w1fan100|tp|100|1|1000|1"
    "w16fan100|tp|100|1|10000|16"
    "w64fan100|tp|100|1|40000|64"
    "w1fan1000|tp|1000|1|150|1"
    "w16fan1000|tp|1000|1|1500|16"
    "w64fan1000|tp|1000|1|6000|64"
    "amp1000slow|amp|1000|1|235000"
    "amp1000fast|amp|1000|1|0"
)
SWEEP=(w1fan100 w16fan100 w64fan100 fan100 w1fan1000 w16fan1000 w64fan1000 fan1000)
CASES_QUICK=(
    "fan50|tp|50|1|2000"
    "lat20|lat|20|1|50"
)
# Not in the smoke run: at 100 slow readers the spammer's half second alone
# can leave the hub reading nobody for seconds, which a smoke run cannot wait
# for.
AMP_SECONDS=2

title() {
    case $1 in
    w*) local w=${1%%fan*}; echo "fan-out to ${1#*fan}, ${w#w} in flight" ;;
    fan*) echo "fan-out to ${1#fan} (1 sender)" ;;
    chat*) echo "chat lines to ${1#chat} (1 sender)" ;;
    snd*) echo "${1#snd} senders to 1000" ;;
    lat*) echo "latency, ${1#lat} receivers" ;;
    mem*) echo "${1#mem} idle connections" ;;
    amp*slow) local n=${1#amp}; echo "history spam beside ${n%slow} slow readers (235 KB/s each)" ;;
    amp*fast) local n=${1#amp}; echo "history spam beside ${n%fast} fast readers" ;;
    esac
}

# The hub on one I/O thread (--threads 1) beside its default: the cases of
# the in-flight sweep, many senders and latency.
THREADS_CASES=" ${SWEEP[*]} snd10 lat100 lat1000 fan50 lat20 mem1000 mem10000 "

# Which hubs take part in a case, and why not.
applies() {  # case hub receivers senders -> 0 if it runs; prints reason if not
    local c=$1 h=$2 n=$3 s=$4
    if [[ $c == amp* ]]; then
        case $h in
        ceiling|lean-mt|ncat) echo "answers no history request"; return 1 ;;
        trelvana_gui) echo "-"; return 1 ;;
        esac
    fi
    case $h in
    trelvana) (( HAVE_HUB )) || { echo "binary missing"; return 1; } ;;
    trelvana_t1)
        [[ $THREADS_CASES == *" $c "* && $REP != count ]] || { echo "-"; return 1; }
        (( HAVE_HUB )) || { echo "binary missing"; return 1; } ;;
    trelvana_gui)
        [[ $c == fan100 || $c == fan1000 || $c == chat* ]] || { echo "-"; return 1; }
        [[ $REP != count ]] || { echo "-"; return 1; }
        (( HAVE_HUB )) || { echo "binary missing"; return 1; }
        (( HAVE_XVFB )) || { echo "no xvfb-run"; return 1; } ;;
    ceiling|lean-mt) [[ $c != chat* ]] || { echo "-"; return 1; } ;;
    ncat)
        [[ $c != chat* ]] || { echo "-"; return 1; }
        (( HAVE_NCAT )) || { echo "ncat missing"; return 1; }
        # select(): ncat serves about 1015 clients at most
        (( n + s <= 1010 )) || { echo "select limit"; return 1; } ;;
    esac
    (( n + s + 64 <= FDMAX )) || { echo "ulimit -n $FDMAX"; return 1; }
    return 0
}

# perf stat over the hub, its counters off until the load generator switches
# them on for the measured part of the run (--perf-control).
COUNTED=(sendto sendmsg recvfrom ioctl epoll_wait epoll_ctl poll ppoll pselect6 fcntl)
start_counting() {
    local events=raw_syscalls:sys_enter name
    for name in "${COUNTED[@]}"; do events+=",syscalls:sys_enter_$name"; done
    rm -f "$WORK/perf.ctl" "$WORK/perf.ack" "$WORK/perf.csv"
    mkfifo "$WORK/perf.ctl" "$WORK/perf.ack"
    perf stat -x, -e "$events" --control "fifo:$WORK/perf.ctl,$WORK/perf.ack" -D -1 \
        -p "$HUB_PID" -o "$WORK/perf.csv" 2>/dev/null &
    PERF_PID=$!; own "$PERF_PID" INT
}
stop_counting() {  # case hub; records the counts: calls_<name>, calls (all)
    local c=$1 h=$2 value event
    kill -INT "$PERF_PID" 2>/dev/null || true
    wait "$PERF_PID" 2>/dev/null || true
    disown_pid "$PERF_PID"; PERF_PID=""
    while IFS=, read -r value _ event _; do
        [[ $value =~ ^[0-9]+$ ]] || value=0   # <not counted>: none while enabled
        case $event in
        raw_syscalls:sys_enter) record "$c" "$h" calls "$value" ;;
        syscalls:sys_enter_*) record "$c" "$h" "calls_${event#syscalls:sys_enter_}" "$value" ;;
        esac
    done < <(grep -v '^#' "$WORK/perf.csv" 2>/dev/null || true)
}

# start_or_record CASE HUB: starts the hub, or records that it did not start.
start_or_record() {
    start_hub "$2" && return 0
    say "  $2: did not start"; sed 's/^/    /' "$WORK/hub.log" | head -n 5 >&2 || true
    stop_hub "$2"
    record "$1" "$2" fail did_not_start
    return 1
}

run_case() {  # case hub
    RUN=$(( RUN + 1 ))
    local c=$1 h=$2 kind n s m w reason out=$WORK/lg.out err=$WORK/lg.err line extra=() tmo
    IFS='|' read -r _ kind n s m w <<<"$(printf '%s\n' "${CASES[@]}" | grep "^$c|")"
    w=${w:-$WINDOW}
    if ! reason=$(applies "$c" "$h" "$n" "$s"); then
        [[ $reason != - ]] && record "$c" "$h" na "${reason// /_}"
        return 0
    fi
    if [[ $kind == amp ]]; then run_amplification "$c" "$h" "$n" "$m"; return 0; fi
    m=$(awk -v m="$m" -v k="$SCALE" 'BEGIN { v = int(m * k + 0.5); print (v < 1 ? 1 : v) }')
    [[ $h == ncat ]] && extra+=(--excludes-sender)
    case $kind in
    tp) extra+=(--senders "$s" --count "$m" --window "$w") ;;
    chat) extra+=(--senders "$s" --count "$m" --window "$w" --text chat) ;;
    lat) extra+=(--latency --count "$m") ;;
    mem) extra+=(--hold 1) ;;
    esac
    tmo=$(( QUICK ? 20 : 60 ))
    start_or_record "$c" "$h" || return 0
    [[ $kind == mem ]] && sleep 0.3   # let the fresh hub settle before its RSS is read
    if [[ $REP == count ]]; then
        start_counting
        extra+=(--perf-control "$WORK/perf.ctl,$WORK/perf.ack")
    fi
    local rc=0
    run_bounded $(( tmo + 20 )) "$out" "$err" "$LOADGEN" --host 127.0.0.1 --port "$HUB_PORT" --hub-pid "$HUB_PID" \
        --receivers "$n" --procs "$(procs_for "$n")" --size 64 --timeout "$tmo" "${extra[@]}" || rc=$?
    [[ $REP == count ]] && stop_counting "$c" "$h"
    stop_hub "$h"
    printf '%s\n' "$c $h: $(tail -n1 "$err" 2>/dev/null)" >>"$WORK/human.txt"
    line=$(result_or_record "$c" "$h" "$rc" "$out" "$err") || return 0
    record "$c" "$h" messages "$(kv messages <<<"$line")"
    record "$c" "$h" deliveries "$(kv deliveries <<<"$line")"
    case $kind in
    tp|chat)
        record "$c" "$h" dps "$(kv deliveries_per_s <<<"$line")"
        record "$c" "$h" mbps "$(kv mb_per_s <<<"$line")"
        record "$c" "$h" cpu "$(kv hub_cpu_ns_per_delivery <<<"$line")"
        record "$c" "$h" receiver_reads "$(kv receiver_reads <<<"$line")"
        say "  $h: $(kv deliveries_per_s <<<"$line") deliveries/s, $(kv hub_cpu_ns_per_delivery <<<"$line") ns CPU/delivery" ;;
    lat)
        record "$c" "$h" p50 "$(kv lat_p50_us <<<"$line")"
        record "$c" "$h" p99 "$(kv lat_p99_us <<<"$line")"
        record "$c" "$h" max "$(kv lat_max_us <<<"$line")"
        say "  $h: p50 $(kv lat_p50_us <<<"$line") us, p99 $(kv lat_p99_us <<<"$line") us" ;;
    mem)
        record "$c" "$h" rss "$(kv hub_rss_per_conn_bytes <<<"$line")"
        say "  $h: $(kv hub_rss_per_conn_bytes <<<"$line") bytes RSS per connection" ;;
    esac
}

# The amplification case: the load generator's own mode, its own figures (ms, per second, %).
run_amplification() {  # case hub readers rate
    local c=$1 h=$2 n=$3 rate=$4 out=$WORK/amp.out err=$WORK/amp.err line rc=0 threads key field
    threads=$(( rate > 0 ? 2 : PROCS_BIG ))
    start_or_record "$c" "$h" || return 0
    run_bounded 40 "$out" "$err" "$LOADGEN" --amplification --host 127.0.0.1 --port "$HUB_PORT" --hub-pid "$HUB_PID" \
        --receivers "$n" --procs "$threads" --reader-rate "$rate" --seconds "$AMP_SECONDS" --timeout 30 || rc=$?
    stop_hub "$h"
    printf '%s\n' "$c $h: $(tail -n1 "$err" 2>/dev/null)" >>"$WORK/human.txt"
    line=$(result_or_record "$c" "$h" "$rc" "$out" "$err") || return 0
    for field in echo_p50:p50_ms echo_p99:p99_ms echo_max:max_ms echo_lost:echo_lost replies:replies_per_s \
                 out_mbps:hub_out_mb_per_s cpu_pct:hub_cpu_pct cut:readers_cut; do
        key=${field%%:*}
        record "$c" "$h" "$key" "$(kv "${field#*:}" <<<"$line")"
    done
    say "  $h: echo p99 $(kv p99_ms <<<"$line") ms, $(kv replies_per_s <<<"$line") history replies/s, $(kv readers_cut <<<"$line") readers cut"
}

# --- the runs --------------------------------------------------------------

if (( QUICK )); then
    CASES=("${CASES_QUICK[@]}"); HUBS=(ceiling lean-mt trelvana trelvana_t1); REPS=1
    [[ -n $BASELINE ]] && HUBS+=(baseline)
    if (( ! HAVE_HUB )) && [[ ${BENCH_SKIP_HUB:-0} != 1 ]]; then die "hub binary $HUB missing"; fi
else
    CASES=("${CASES_FULL[@]}"); HUBS=(trelvana trelvana_t1 lean-mt ceiling ncat trelvana_gui)
    [[ -n $BASELINE ]] && HUBS+=(baseline)
fi
if [[ -n ${BENCH_CASES:-} ]]; then
    kept=()
    for entry in "${CASES[@]}"; do [[ " $BENCH_CASES " == *" ${entry%%|*} "* ]] && kept+=("$entry"); done
    (( ${#kept[@]} )) || die "BENCH_CASES names no case"
    CASES=("${kept[@]}")
fi
[[ -n ${BENCH_HUBS:-} ]] && read -r -a HUBS <<<"$BENCH_HUBS"

say "bench: loadgen $LOADGEN, ceiling $CEILING, lean-mt $LEAN_MT (threads: $LEAN_THREADS), hub $HUB (present: $HAVE_HUB), ulimit -n $FDMAX, $CORES cores"
done_reps=0
for (( rep = 1; rep <= REPS; rep++ )); do
    REP=$rep
    for entry in "${CASES[@]}"; do
        c=${entry%%|*}
        # rotate the order of the hubs from one repetition to the next
        order=("${HUBS[@]:$(( (rep - 1) % ${#HUBS[@]} ))}" "${HUBS[@]:0:$(( (rep - 1) % ${#HUBS[@]} ))}")
        if (( SECONDS - T0 > BUDGET )); then break 2; fi
        say "[rep $rep/$REPS, $(( SECONDS - T0 ))s] $(title "$c")"
        for h in "${order[@]}"; do run_case "$c" "$h"; done
    done
    done_reps=$rep
done
(( done_reps < REPS )) && echo "time budget (${BUDGET}s) reached: $done_reps of $REPS repetitions completed" >>"$NOTES"

if (( QUICK )); then
    cat "$WORK/human.txt" >&2
    bad=$(failed_runs)
    [[ -z $bad ]] || { say "bench: smoke run failed:"; say "$bad"; exit 1; }
    grep -qF ',ok,"' "$RUNS" || die "nothing ran"
fi

# The counting pass: the sweep once more, each hub's system calls counted.
if (( ! QUICK )); then
    if (( ! COUNT )); then
        :
    elif (( ! HAVE_PERF )); then
        echo "system calls not counted: perf with syscall tracepoints is not available" >>"$NOTES"
    else
        REP=count
        for c in "${SWEEP[@]}"; do
            printf '%s\n' "${CASES[@]}" | grep -q "^$c|" || continue
            say "[counting, $(( SECONDS - T0 ))s] $(title "$c")"
            for h in "${HUBS[@]}"; do run_case "$c" "$h"; done
        done
    fi
fi

# --- the results file ------------------------------------------------------

plain_context() {
    context reps "$done_reps"
    context window "$WINDOW"
    context procs "$PROCS_BIG"
    context threads "$LEAN_THREADS"
    context ncat "$( (( HAVE_NCAT )) && ncat --version 2>&1 | sed -n 's/^Ncat: Version \([^ ]*\).*/\1/p' | head -n1)"
    # every case the report knows of, run this time or not
    if (( QUICK )); then known=("${CASES_QUICK[@]}"); else known=("${CASES_FULL[@]}"); fi
    for entry in "${known[@]}"; do
        IFS='|' read -r c kind n s m w <<<"$entry"
        context case "$c|$kind|$n|$s|$m|${w:-$WINDOW}|$(title "$c")"
    done
}
finish plain "$(command_line bench/run.sh BENCH_CASES BENCH_HUBS BENCH_BUDGET)" plain_context

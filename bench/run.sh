#!/usr/bin/env bash
# Compares the trelvana hub with lean-mt (bench/lean_mt.c, a minimal
# multi-threaded broadcaster on the hub's default thread count), the ceiling
# (bench/ceiling.c, a minimal single-threaded epoll broadcaster) and
# `ncat --broker` on loopback, and measures trelvana (and a
# baseline) with a client asking for the history in a loop (amplification). Every figure of every run
# goes to BUILD_DIR/bench/results.csv; bench/report.py renders docs/bench.md
# and docs/bench.png from that file (`make bench-report` renders again
# without running).
#
#   bash bench/run.sh [BUILD_DIR]        full run, about ten minutes
#   BENCH_QUICK=1 bash bench/run.sh      smoke run, seconds; writes no report
#
# Environment:
#   BENCH_BUILD   build directory if not given as $1 (default: build)
#   BENCH_REPS    repetitions, medians are reported (default 5)
#   BENCH_SCALE   multiplies every message count (default 1)
#   BENCH_WINDOW  messages in flight per sender in throughput cases (default 256)
#   BENCH_BUDGET  seconds; no new case starts after this (default 840)
#   BENCH_OUT     where bench.md / bench.png go (default: docs/)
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
#   BENCH_HUBS      only these hubs (trelvana lean-mt ceiling ncat trelvana_gui
#                   baseline)
#
# Every hub is started fresh for each case and stopped after it, the hubs are
# run in turn within each repetition (in a rotating order), and all traffic
# stays on 127.0.0.1. After the timed repetitions, the in-flight sweep runs
# once more with each hub's system calls counted by `perf stat` (tracepoint
# counters, in the kernel) over the measured part of the run only; those runs
# are not among the timed ones.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-${BENCH_BUILD:-build}}
if [[ $BUILD != /* ]]; then
    if [[ -d $BUILD ]]; then BUILD=$(cd "$BUILD" && pwd); else BUILD=$ROOT/$BUILD; fi
fi
QUICK=${BENCH_QUICK:-0}
REPS=${BENCH_REPS:-5}
SCALE=${BENCH_SCALE:-1}
# Messages in flight per sender in the throughput cases. A window of a few
# messages makes every case a measure of round-trip time (the latency cases
# measure that); a wide one keeps each hub busy, which is what throughput is.
WINDOW=${BENCH_WINDOW:-256}
BUDGET=${BENCH_BUDGET:-840}
OUT=${BENCH_OUT:-$ROOT/docs}
COUNT=${BENCH_COUNT:-1}
# Debian's python3 renders the report (stdlib only).
PYTHON=/usr/bin/python3; [[ -x $PYTHON ]] || PYTHON=python3

say() { printf '%s\n' "$*" >&2; }
die() { say "bench: $*"; exit 1; }

find_tool() {  # name -> path, from the build directory
    local n=$1 p
    for p in "$BUILD/$n" "$BUILD/bench/$n"; do
        [[ -x $p ]] && { printf '%s\n' "$p"; return 0; }
    done
    return 1
}
LOADGEN=${BENCH_LOADGEN:-$(find_tool trelvana_loadgen)} || die "trelvana_loadgen not found in $BUILD (build the bench targets)"
CEILING=${BENCH_CEILING:-$(find_tool trelvana_ceiling)} || die "trelvana_ceiling not found in $BUILD"
LEAN_MT=${BENCH_LEAN_MT:-$(find_tool trelvana_lean_mt)} || die "trelvana_lean_mt not found in $BUILD"
# Its default is the hub's; its usage line says what that is here.
LEAN_THREADS=$("$LEAN_MT" --help 2>&1 | sed -n 's/.*default: \([0-9][0-9]*\) here.*/\1/p' || true)
HUB=${BENCH_HUB:-$BUILD/trelvana}
HAVE_HUB=0; [[ -x $HUB ]] && HAVE_HUB=1
BASELINE=${BENCH_BASELINE:-}
[[ -z $BASELINE || -x $BASELINE ]] || die "BENCH_BASELINE $BASELINE is not an executable"
HAVE_NCAT=0; command -v ncat >/dev/null && HAVE_NCAT=1
HAVE_XVFB=0; command -v xvfb-run >/dev/null && HAVE_XVFB=1
# Counting system calls needs perf and the syscall tracepoints (root, or a
# permissive perf_event_paranoid).
HAVE_PERF=0
if command -v perf >/dev/null && perf stat -e raw_syscalls:sys_enter -x, -o /dev/null true 2>/dev/null; then HAVE_PERF=1; fi

# Thousands of sockets per process: lift the descriptor limit for this shell
# and everything it starts (hubs and load generator alike).
if (( $(ulimit -Hn) < 65536 )); then ulimit -Hn 65536 2>/dev/null || true; fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
FDMAX=$(ulimit -n)

CORES=$(nproc 2>/dev/null || echo 2)
PROCS_BIG=${BENCH_PROCS:-$(( CORES - 1 < 1 ? 1 : (CORES - 1 > 4 ? 4 : CORES - 1) ))}
procs_for() { (( $1 <= 200 )) && echo $(( PROCS_BIG < 2 ? PROCS_BIG : 2 )) || echo "$PROCS_BIG"; }

WORK=$(mktemp -d /tmp/trelvana-bench.XXXXXX)
# A smoke run keeps its results in the scratch directory, so that it never
# replaces a full run's.
if (( QUICK )); then RESULTS=${BENCH_RESULTS:-$WORK/results.csv}; else RESULTS=${BENCH_RESULTS:-$BUILD/bench/results.csv}; fi
HUB_PID=""; HUB_WAIT=""; HUB_PORT=""; LG_PID=""; PERF_PID=""
cleanup() {  # what we started and is still running when we stop (error or signal) is ours to end
    local gui i
    if [[ -n $LG_PID ]]; then kill -TERM "$LG_PID" 2>/dev/null || true; fi  # timeout passes it on; receivers follow
    if [[ -n $PERF_PID ]]; then kill -INT "$PERF_PID" 2>/dev/null || true; fi
    gui=$(cat "$WORK/gui.pid" 2>/dev/null || true)
    if [[ -n $HUB_PID ]]; then kill -KILL "$HUB_PID" 2>/dev/null || true; fi
    if [[ -n $HUB_WAIT && -n $gui ]]; then kill -KILL "$gui" 2>/dev/null || true; fi
    if [[ -n $HUB_WAIT && $HUB_WAIT != "$HUB_PID" ]]; then
        # xvfb-run stops its X server once its command is gone; give it the chance
        for (( i = 0; i < 50; i++ )); do kill -0 "$HUB_WAIT" 2>/dev/null || break; sleep 0.1; done
        kill -TERM "$HUB_WAIT" 2>/dev/null || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
RUNS=$WORK/runs.csv; : >"$RUNS"   # rows: run,rep,case,hub,key,value
NOTES=$WORK/notes.txt; : >"$NOTES"
T0=$SECONDS
REP=0   # the repetition being run; "count" in the counting pass

# --- hubs ------------------------------------------------------------------

wait_listen_line() {  # log pattern -> sets HUB_PORT; 10 s at most
    local log=$1 pat=$2 i
    for (( i = 0; i < 100; i++ )); do
        HUB_PORT=$(sed -n "s/.*$pat [0-9.]*:\([0-9][0-9]*\).*/\1/p" "$log" 2>/dev/null | head -n1)
        [[ -n $HUB_PORT ]] && return 0
        kill -0 "$HUB_WAIT" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

free_port() {  # a port nobody listens on, below the ephemeral range
    local i p
    for (( i = 0; i < 50; i++ )); do
        p=$(( 20000 + RANDOM % 12000 ))
        [[ -z $(ss -Htln "sport = :$p" 2>/dev/null) ]] && { echo "$p"; return 0; }
    done
    return 1
}

# start_hub KIND: sets HUB_PID (the process measured), HUB_WAIT (our child),
# HUB_PORT. Returns non-zero if it did not come up.
start_hub() {
    local kind=$1 log=$WORK/hub.log i
    : >"$log"; HUB_PID=""; HUB_WAIT=""; HUB_PORT=""
    case $kind in
    trelvana|baseline)
        local binary=$HUB; [[ $kind == baseline ]] && binary=$BASELINE
        "$binary" --headless --bind 127.0.0.1 --port 0 >/dev/null 2>"$log" &
        HUB_PID=$!; HUB_WAIT=$HUB_PID
        wait_listen_line "$log" "trelvana: listening on" || return 1 ;;
    trelvana_gui)
        local pidf=$WORK/gui.pid; rm -f "$pidf"
        # The shell records its pid and becomes the hub, so the pid measured
        # is the hub's, not xvfb-run's or the X server's.
        # shellcheck disable=SC2016  # expanded by that inner shell
        xvfb-run -a sh -c 'echo $$ >"$1"; shift; exec "$@"' sh "$pidf" \
            "$HUB" --bind 127.0.0.1 --port 0 >/dev/null 2>"$log" &
        HUB_WAIT=$!
        wait_listen_line "$log" "trelvana: listening on" || return 1
        for (( i = 0; i < 50; i++ )); do [[ -s $pidf ]] && break; sleep 0.1; done
        HUB_PID=$(cat "$pidf" 2>/dev/null) || return 1 ;;
    ceiling)
        "$CEILING" --bind 127.0.0.1 --port 0 >/dev/null 2>"$log" &
        HUB_PID=$!; HUB_WAIT=$HUB_PID
        wait_listen_line "$log" "ceiling: listening on" || return 1 ;;
    lean-mt)
        "$LEAN_MT" --bind 127.0.0.1 --port 0 >/dev/null 2>"$log" &
        HUB_PID=$!; HUB_WAIT=$HUB_PID
        wait_listen_line "$log" "lean_mt: listening on" || return 1 ;;
    ncat)
        HUB_PORT=$(free_port) || return 1
        ncat --broker --listen 127.0.0.1 "$HUB_PORT" --max-conns 1100 </dev/null >/dev/null 2>"$log" &
        HUB_PID=$!; HUB_WAIT=$HUB_PID
        for (( i = 0; i < 100; i++ )); do
            [[ -n $(ss -Htln "sport = :$HUB_PORT" 2>/dev/null) ]] && return 0
            kill -0 "$HUB_PID" 2>/dev/null || return 1
            sleep 0.1
        done
        return 1 ;;
    esac
}

stop_hub() {  # SIGTERM, then 5 s grace, then SIGKILL; notes an unclean exit
    local kind=$1 i rc=0
    [[ -z $HUB_WAIT ]] && return 0
    if [[ -n $HUB_PID ]]; then kill -TERM "$HUB_PID" 2>/dev/null || true; fi
    for (( i = 0; i < 50; i++ )); do kill -0 "$HUB_WAIT" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$HUB_WAIT" 2>/dev/null; then
        echo "$kind did not stop within 5 s of SIGTERM" >>"$NOTES"
        if [[ -n $HUB_PID ]]; then kill -KILL "$HUB_PID" 2>/dev/null || true; fi
        kill -TERM "$HUB_WAIT" 2>/dev/null || true
    fi
    wait "$HUB_WAIT" 2>/dev/null || rc=$?
    if [[ $kind == trelvana* && $rc -ne 0 ]]; then echo "$kind exited with status $rc after SIGTERM" >>"$NOTES"; fi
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

RUN=0   # numbers the runs, in the order they are made
record() { echo "$RUN,$REP,$1,$2,$3,$4" >>"$RUNS"; }   # case hub key value

kv() {  # key < result line
    tr ' ' '\n' | sed -n "s/^$1=//p" | head -n1
}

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
    PERF_PID=$!
}
stop_counting() {  # case hub; records the counts: calls_<name>, calls (all)
    local c=$1 h=$2 value event
    kill -INT "$PERF_PID" 2>/dev/null || true
    wait "$PERF_PID" 2>/dev/null || true
    PERF_PID=""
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

# result_or_record CASE HUB RC OUT ERR: prints the run's result line, or
# records why it failed (and returns non-zero).
result_or_record() {
    local c=$1 h=$2 rc=$3 out=$4 err=$5 line e
    line=$(grep '^result ' "$out" | tail -n1 || true)
    printf '%s\n' "$c $h: $(tail -n1 "$err" 2>/dev/null)" >>"$WORK/human.txt"
    if [[ $rc -ne 0 || $(kv ok <<<"$line") != 1 ]]; then
        e=$(kv error <<<"$line"); e=${e:-exit_$rc}
        say "  $h: FAILED ($e)"; tail -n 2 "$err" | sed 's/^/    /' >&2 || true
        record "$c" "$h" fail "$e"
        return 1
    fi
    record "$c" "$h" ok 1
    printf '%s\n' "$line"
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
    # In the background so that a signal to this script is handled at once.
    timeout -k 5 $(( tmo + 20 )) "$LOADGEN" --host 127.0.0.1 --port "$HUB_PORT" --hub-pid "$HUB_PID" \
        --receivers "$n" --procs "$(procs_for "$n")" --size 64 --timeout "$tmo" "${extra[@]}" \
        >"$out" 2>"$err" &
    LG_PID=$!
    wait "$LG_PID" || rc=$?
    LG_PID=""
    [[ $REP == count ]] && stop_counting "$c" "$h"
    stop_hub "$h"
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

# The amplification case: its own mode, its own figures (ms, per second, %).
run_amplification() {  # case hub readers rate
    local c=$1 h=$2 n=$3 rate=$4 out=$WORK/amp.out err=$WORK/amp.err line rc=0 threads key field
    threads=$(( rate > 0 ? 2 : PROCS_BIG ))
    start_or_record "$c" "$h" || return 0
    timeout -k 5 40 "$LOADGEN" --amplification --host 127.0.0.1 --port "$HUB_PORT" --hub-pid "$HUB_PID" \
        --receivers "$n" --procs "$threads" --reader-rate "$rate" --seconds "$AMP_SECONDS" --timeout 30 \
        >"$out" 2>"$err" &
    LG_PID=$!
    wait "$LG_PID" || rc=$?
    LG_PID=""
    stop_hub "$h"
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
    CASES=("${CASES_QUICK[@]}"); HUBS=(ceiling lean-mt trelvana); REPS=1
    if (( ! HAVE_HUB )) && [[ ${BENCH_SKIP_HUB:-0} != 1 ]]; then die "hub binary $HUB missing"; fi
else
    CASES=("${CASES_FULL[@]}"); HUBS=(trelvana lean-mt ceiling ncat trelvana_gui)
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
    bad=$(awk -F, '$5 == "fail"' "$RUNS")
    [[ -z $bad ]] || { say "bench: smoke run failed:"; say "$bad"; exit 1; }
    (( $(awk -F, '$5 == "ok"' "$RUNS" | wc -l) > 0 )) || die "nothing ran"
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

csv() {  # one field, quoted
    local v=${1//\"/\"\"}
    printf '"%s"' "$v"
}
context() { printf 'context,,,,%s,%s\n' "$1" "$(csv "$2")"; }
mkdir -p "$(dirname "$RESULTS")"
{
    echo "run,rep,case,hub,key,value"
    context date "$(date -u '+%Y-%m-%d %H:%M UTC')"
    context cores "$CORES"
    context cpu "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)"
    context kernel "$(uname -r)"
    context reps "$done_reps"
    context window "$WINDOW"
    context procs "$PROCS_BIG"
    context threads "$LEAN_THREADS"
    context seconds "$(( SECONDS - T0 ))"
    context quick "$QUICK"
    context ncat "$( (( HAVE_NCAT )) && ncat --version 2>&1 | sed -n 's/^Ncat: Version \([^ ]*\).*/\1/p' | head -n1)"
    context baseline "$BASELINE"
    # every case the report knows of, run this time or not
    if (( QUICK )); then known=("${CASES_QUICK[@]}"); else known=("${CASES_FULL[@]}"); fi
    for entry in "${known[@]}"; do
        IFS='|' read -r c kind n s m w <<<"$entry"
        context case "$c|$kind|$n|$s|$m|${w:-$WINDOW}|$(title "$c")"
    done
    sort -u "$NOTES" | while IFS= read -r note; do context note "$note"; done
    cat "$RUNS"
} >"$RESULTS"
say "bench: results in $RESULTS"

if (( QUICK )); then
    # The renderer runs too, into the scratch directory: the report must
    # come out of whatever results a run writes.
    "$PYTHON" "$ROOT/bench/report.py" "$RESULTS" --out "$WORK/report" || die "bench/report.py failed"
    say "bench: smoke run ok ($(( SECONDS - T0 ))s)"
    exit 0
fi
"$PYTHON" "$ROOT/bench/report.py" "$RESULTS" --out "$OUT"
say "bench: $(( SECONDS - T0 ))s in all"

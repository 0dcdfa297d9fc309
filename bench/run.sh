#!/usr/bin/env bash
# Compares the trelvana hub with the ceiling (bench/ceiling.c, a minimal epoll
# broadcaster) and `ncat --broker` on loopback, and writes docs/bench.md and
# docs/bench.png.
#
#   bash bench/run.sh [BUILD_DIR]        full run, a few minutes
#   BENCH_QUICK=1 bash bench/run.sh      smoke run, seconds; writes nothing
#
# Environment:
#   BENCH_BUILD   build directory if not given as $1 (default: build)
#   BENCH_REPS    repetitions, medians are reported (default 5)
#   BENCH_SCALE   multiplies every message count (default 1)
#   BENCH_WINDOW  messages in flight per sender in throughput cases (default 256)
#   BENCH_BUDGET  seconds; no new case starts after this (default 540)
#   BENCH_OUT     where bench.md / bench.png go (default: docs/)
#   BENCH_PROCS   receiver processes for large runs (default: cores - 1, 1..4)
#   BENCH_HUB, BENCH_LOADGEN, BENCH_CEILING   binaries, if not in the build directory
#   BENCH_BASELINE  another trelvana binary (an earlier build) run headless
#                   beside this one in every case; the report adds the ratios
#   BENCH_CASES     only these cases (names from CASES_FULL, space-separated)
#   BENCH_HUBS      only these hubs (trelvana ceiling ncat trelvana_gui baseline)
#
# Every hub is started fresh for each case and stopped after it, the hubs are
# run in turn within each repetition (in a rotating order), and all traffic
# stays on 127.0.0.1.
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
BUDGET=${BENCH_BUDGET:-540}
OUT=${BENCH_OUT:-$ROOT/docs}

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
HUB=${BENCH_HUB:-$BUILD/trelvana}
HAVE_HUB=0; [[ -x $HUB ]] && HAVE_HUB=1
BASELINE=${BENCH_BASELINE:-}
[[ -z $BASELINE || -x $BASELINE ]] || die "BENCH_BASELINE $BASELINE is not an executable"
HAVE_NCAT=0; command -v ncat >/dev/null && HAVE_NCAT=1
HAVE_XVFB=0; command -v xvfb-run >/dev/null && HAVE_XVFB=1

# Thousands of sockets per process: lift the descriptor limit for this shell
# and everything it starts (hubs and load generator alike).
if (( $(ulimit -Hn) < 65536 )); then ulimit -Hn 65536 2>/dev/null || true; fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
FDMAX=$(ulimit -n)

CORES=$(nproc 2>/dev/null || echo 2)
PROCS_BIG=${BENCH_PROCS:-$(( CORES - 1 < 1 ? 1 : (CORES - 1 > 4 ? 4 : CORES - 1) ))}
procs_for() { (( $1 <= 200 )) && echo $(( PROCS_BIG < 2 ? PROCS_BIG : 2 )) || echo "$PROCS_BIG"; }

WORK=$(mktemp -d /tmp/trelvana-bench.XXXXXX)
HUB_PID=""; HUB_WAIT=""; HUB_PORT=""; LG_PID=""
cleanup() {  # what we started and is still running when we stop (error or signal) is ours to end
    local gui i
    if [[ -n $LG_PID ]]; then kill -TERM "$LG_PID" 2>/dev/null || true; fi  # timeout passes it on; receivers follow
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
RUNS=$WORK/runs.txt; : >"$RUNS"   # lines: case hub metric value
NOTES=$WORK/notes.txt; : >"$NOTES"
T0=$SECONDS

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
# name|kind|receivers|senders|count   (count: messages per sender)
# kind: tp = throughput, lat = latency, mem = idle connections held,
# chat = throughput with chat lines (words and spaces, 40..120 bytes) instead
# of 64 bytes of one repeated byte, which merge into one long word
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
)
CASES_QUICK=(
    "fan50|tp|50|1|2000"
    "lat20|lat|20|1|50"
)

title() {
    case $1 in
    fan*) echo "fan-out to ${1#fan} (1 sender)" ;;
    chat*) echo "chat lines to ${1#chat} (1 sender)" ;;
    snd*) echo "${1#snd} senders to 1000" ;;
    lat*) echo "latency, ${1#lat} receivers" ;;
    mem*) echo "${1#mem} idle connections" ;;
    esac
}

record() { echo "$1 $2 $3 $4" >>"$RUNS"; }

kv() {  # key < result line
    tr ' ' '\n' | sed -n "s/^$1=//p" | head -n1
}

# Which hubs take part in a case, and why not.
applies() {  # case hub receivers senders -> 0 if it runs; prints reason if not
    local c=$1 h=$2 n=$3 s=$4
    case $h in
    trelvana) (( HAVE_HUB )) || { echo "binary missing"; return 1; } ;;
    trelvana_gui)
        [[ $c == fan100 || $c == fan1000 || $c == chat* ]] || { echo "-"; return 1; }
        (( HAVE_HUB )) || { echo "binary missing"; return 1; }
        (( HAVE_XVFB )) || { echo "no xvfb-run"; return 1; } ;;
    ceiling) [[ $c != chat* ]] || { echo "-"; return 1; } ;;
    ncat)
        [[ $c != chat* ]] || { echo "-"; return 1; }
        (( HAVE_NCAT )) || { echo "ncat missing"; return 1; }
        # select(): ncat serves about 1015 clients at most
        (( n + s <= 1010 )) || { echo "select limit"; return 1; } ;;
    esac
    (( n + s + 64 <= FDMAX )) || { echo "ulimit -n $FDMAX"; return 1; }
    return 0
}

run_case() {  # case hub
    local c=$1 h=$2 kind n s m reason out=$WORK/lg.out err=$WORK/lg.err line extra=() tmo
    IFS='|' read -r _ kind n s m <<<"$(printf '%s\n' "${CASES[@]}" | grep "^$c|")"
    if ! reason=$(applies "$c" "$h" "$n" "$s"); then
        [[ $reason != - ]] && record "$c" "$h" na "${reason// /_}"
        return 0
    fi
    m=$(awk -v m="$m" -v k="$SCALE" 'BEGIN { v = int(m * k + 0.5); print (v < 1 ? 1 : v) }')
    [[ $h == ncat ]] && extra+=(--excludes-sender)
    case $kind in
    tp) extra+=(--senders "$s" --count "$m" --window "$WINDOW") ;;
    chat) extra+=(--senders "$s" --count "$m" --window "$WINDOW" --text chat) ;;
    lat) extra+=(--latency --count "$m") ;;
    mem) extra+=(--hold 1) ;;
    esac
    tmo=$(( QUICK ? 20 : 60 ))
    if ! start_hub "$h"; then
        say "  $h: did not start"; sed 's/^/    /' "$WORK/hub.log" | head -n 5 >&2 || true
        stop_hub "$h"
        record "$c" "$h" fail did_not_start
        return 0
    fi
    [[ $kind == mem ]] && sleep 0.3   # let the fresh hub settle before its RSS is read
    local rc=0
    # In the background so that a signal to this script is handled at once.
    timeout -k 5 $(( tmo + 20 )) "$LOADGEN" --host 127.0.0.1 --port "$HUB_PORT" --hub-pid "$HUB_PID" \
        --receivers "$n" --procs "$(procs_for "$n")" --size 64 --timeout "$tmo" "${extra[@]}" \
        >"$out" 2>"$err" &
    LG_PID=$!
    wait "$LG_PID" || rc=$?
    LG_PID=""
    stop_hub "$h"
    line=$(grep '^result ' "$out" | tail -n1 || true)
    printf '%s\n' "$c $h: $(tail -n1 "$err" 2>/dev/null)" >>"$WORK/human.txt"
    if [[ $rc -ne 0 || $(kv ok <<<"$line") != 1 ]]; then
        local e; e=$(kv error <<<"$line"); e=${e:-exit_$rc}
        say "  $h: FAILED ($e)"; tail -n 2 "$err" | sed 's/^/    /' >&2 || true
        record "$c" "$h" fail "$e"
        return 0
    fi
    record "$c" "$h" ok 1
    case $kind in
    tp|chat)
        record "$c" "$h" dps "$(kv deliveries_per_s <<<"$line")"
        record "$c" "$h" mbps "$(kv mb_per_s <<<"$line")"
        record "$c" "$h" cpu "$(kv hub_cpu_ns_per_delivery <<<"$line")"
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

# --- the runs --------------------------------------------------------------

if (( QUICK )); then
    CASES=("${CASES_QUICK[@]}"); HUBS=(ceiling trelvana); REPS=1
    if (( ! HAVE_HUB )) && [[ ${BENCH_SKIP_HUB:-0} != 1 ]]; then die "hub binary $HUB missing"; fi
else
    CASES=("${CASES_FULL[@]}"); HUBS=(trelvana ceiling ncat trelvana_gui)
    [[ -n $BASELINE ]] && HUBS+=(baseline)
fi
if [[ -n ${BENCH_CASES:-} ]]; then
    kept=()
    for entry in "${CASES[@]}"; do [[ " $BENCH_CASES " == *" ${entry%%|*} "* ]] && kept+=("$entry"); done
    (( ${#kept[@]} )) || die "BENCH_CASES names no case"
    CASES=("${kept[@]}")
fi
[[ -n ${BENCH_HUBS:-} ]] && read -r -a HUBS <<<"$BENCH_HUBS"

say "bench: loadgen $LOADGEN, ceiling $CEILING, hub $HUB (present: $HAVE_HUB), ulimit -n $FDMAX, $CORES cores"
done_reps=0
for (( rep = 1; rep <= REPS; rep++ )); do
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
    bad=$(awk '$3 == "fail"' "$RUNS")
    [[ -z $bad ]] || { say "bench: smoke run failed:"; say "$bad"; exit 1; }
    (( $(awk '$3 == "ok"' "$RUNS" | wc -l) > 0 )) || die "nothing ran"
    say "bench: smoke run ok ($(( SECONDS - T0 ))s)"
    exit 0
fi

# --- report ----------------------------------------------------------------

# med case hub metric -> median over successful runs, else why there is none
med() {
    awk -v c="$1" -v h="$2" -v m="$3" '
        $1 == c && $2 == h && $3 == m { v[n++] = $4 }
        $1 == c && $2 == h && $3 == "na" { na = $4 }
        $1 == c && $2 == h && $3 == "fail" { fail = $4 }
        END {
            if (n == 0) { if (na != "") print "n/a"; else if (fail != "") print "fail"; else print "-"; exit }
            for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
            x = (n % 2) ? v[int(n / 2)] : (v[n / 2 - 1] + v[n / 2]) / 2
            print x
        }' "$RUNS"
}
isnum() { [[ $1 =~ ^-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?$ ]]; }
ratio() {  # a b -> a/b with 2 decimals, or "-"
    if isnum "$1" && isnum "$2" && awk -v b="$2" 'BEGIN { exit !(b > 0) }'; then
        awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
    else echo "-"; fi
}
fmt_int() {  # thousands separators for readability
    if isnum "$1"; then awk -v v="$1" 'BEGIN { s = sprintf("%.0f", v); r = "";
        while (length(s) > 3) { r = "," substr(s, length(s) - 2) r; s = substr(s, 1, length(s) - 3) } print s r }'
    else echo "$1"; fi
}
fmt1() { if isnum "$1"; then awk -v v="$1" 'BEGIN { printf "%.1f", v }'; else echo "$1"; fi; }
why() {  # case hub -> reason for n/a or fail, for footnotes
    awk -v c="$1" -v h="$2" '$1 == c && $2 == h && ($3 == "na" || $3 == "fail") { r = $4 } END { print r }' "$RUNS" | tr '_' ' '
}
cell() {  # case hub metric formatter -> the median, or n/a / fail with the reason
    local v; v=$(med "$1" "$2" "$3")
    if isnum "$v"; then "$4" "$v"
    elif [[ $v == n/a || $v == fail ]]; then printf '%s (%s)' "$v" "$(why "$1" "$2")"
    else printf '%s' "$v"; fi
}
cell_dps() {  # case hub
    local v; v=$(med "$1" "$2" dps)
    if isnum "$v"; then printf '%s (%s MB/s)' "$(fmt_int "$v")" "$(fmt1 "$(med "$1" "$2" mbps)")"
    elif [[ $v == n/a || $v == fail ]]; then printf '%s (%s)' "$v" "$(why "$1" "$2")"
    else printf '%s' "$v"; fi
}

mkdir -p "$OUT"
MD=$WORK/bench.md
CPU_MODEL=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)
{
echo "# Benchmarks"
echo
echo "Produced by \`make bench\` (\`bash bench/run.sh\`) on $(date -u '+%Y-%m-%d %H:%M UTC'): $CORES cores (${CPU_MODEL:-unknown CPU}),"
echo "Linux $(uname -r), $done_reps repetition(s), medians shown. Hubs compared:"
echo
echo "- **trelvana**: \`trelvana --headless\` from this tree;"
echo "- **ceiling**: \`bench/ceiling.c\`, the leanest single-threaded epoll broadcaster we could write, with the"
echo "  hub's semantics (every chunk to every client, sender included). It is the yardstick: ratios are trelvana ÷ ceiling;"
echo "- **ncat**: \`ncat --broker\` ($(ncat --version 2>&1 | sed -n 's/^Ncat: Version \([^ ]*\).*/\1/p' | head -n1)), which relays to everyone but"
echo "  the sender and, being select()-based, serves about 1015 clients at most (n/a beyond)."
echo
echo "How it is measured (\`bench/loadgen.cpp\`): N receivers that only read, spread over up to $PROCS_BIG"
echo "process(es), and separate senders sending 64-byte messages, one send() each. At most $WINDOW messages per sender"
echo "are in flight in the throughput cases (one in the latency cases), a message counting as in flight until the slowest receiver has all of it, so every hub sees the"
echo "same offered load whatever order it serves its clients in. A delivery is one message arriving whole at one of"
echo "the N receivers; what senders get back is drained but not counted, so echoing and non-echoing hubs are"
echo "compared on the same figure. A run ends when every receiver has every byte. The hub's CPU time (utime +"
echo "stime, 10 ms resolution) is read from /proc over the measured part of the run only. Each hub is started"
echo "fresh for every case; all traffic is on 127.0.0.1, and the load generator shares the machine with the hub,"
echo "so figures vary from run to run: see the individual runs at the end."
echo
echo "## Throughput (deliveries/s, higher is better)"
echo
echo "| scenario | trelvana | ceiling | ncat --broker | trelvana ÷ ceiling | trelvana ÷ ncat |"
echo "|---|---:|---:|---:|---:|---:|"
for c in fan100 fan1000 fan5000 fan10000 snd10 snd100; do
    echo "| $(title "$c") | $(cell_dps "$c" trelvana) | $(cell_dps "$c" ceiling) | $(cell_dps "$c" ncat) |" \
         "$(ratio "$(med "$c" trelvana dps)" "$(med "$c" ceiling dps)") | $(ratio "$(med "$c" trelvana dps)" "$(med "$c" ncat dps)") |"
done
echo
echo "## Hub CPU time per delivery (ns, lower is better)"
echo
echo "| scenario | trelvana | ceiling | ncat --broker | trelvana ÷ ceiling | trelvana ÷ ncat |"
echo "|---|---:|---:|---:|---:|---:|"
for c in fan100 fan1000 fan5000 fan10000 snd10 snd100; do
    t=$(med "$c" trelvana cpu); k=$(med "$c" ceiling cpu); nc=$(med "$c" ncat cpu)
    echo "| $(title "$c") | $(cell "$c" trelvana cpu fmt1) | $(cell "$c" ceiling cpu fmt1) | $(cell "$c" ncat cpu fmt1) |" \
         "$(ratio "$t" "$k") | $(ratio "$t" "$nc") |"
done
echo
echo "## Latency (µs from send until every receiver has the message; one message in flight; lower is better)"
echo
echo "| scenario | hub | p50 | p99 | max | p50 ÷ ceiling | p99 ÷ ceiling |"
echo "|---|---|---:|---:|---:|---:|---:|"
for c in lat100 lat1000; do
    for h in trelvana ceiling ncat; do
        echo "| $(title "$c") | $h | $(cell "$c" "$h" p50 fmt1) | $(fmt1 "$(med "$c" "$h" p99)") | $(fmt1 "$(med "$c" "$h" max)") |" \
             "$(ratio "$(med "$c" "$h" p50)" "$(med "$c" ceiling p50)") | $(ratio "$(med "$c" "$h" p99)" "$(med "$c" ceiling p99)") |"
    done
done
echo
echo "## Memory per idle connection (hub RSS growth ÷ connections, bytes; lower is better)"
echo
echo "Each client has received one 1-byte setup chunk. Kernel socket buffers are not in RSS."
echo
echo "| connections | trelvana | ceiling | ncat --broker | trelvana ÷ ceiling | trelvana ÷ ncat |"
echo "|---|---:|---:|---:|---:|---:|"
for c in mem10000 mem1000; do
    echo "| $(fmt_int "${c#mem}") (+1 sender) | $(cell "$c" trelvana rss fmt_int) | $(cell "$c" ceiling rss fmt_int) | $(cell "$c" ncat rss fmt_int) |" \
         "$(ratio "$(med "$c" trelvana rss)" "$(med "$c" ceiling rss)") | $(ratio "$(med "$c" trelvana rss)" "$(med "$c" ncat rss)") |"
done
echo
echo "## Window shown (under Xvfb) vs headless"
echo
echo "trelvana with its window open on a virtual display (\`xvfb-run -a trelvana\`), same loads as the fan-outs to 100 and 1000:"
echo "64 bytes of one repeated byte a message, which the hub's reads merge into one long word (the row counter's worst"
echo "case), and chat lines (words and spaces, 40 to 120 bytes, $(printf '%s' "$WINDOW") in flight as well)."
echo
echo "| load | headless deliveries/s | window deliveries/s | headless CPU ns/delivery | window CPU ns/delivery | window ÷ headless |"
echo "|---|---:|---:|---:|---:|---:|"
for c in fan100 fan1000 chat100 chat1000; do
    echo "| $(title "$c") | $(cell_dps "$c" trelvana) | $(cell_dps "$c" trelvana_gui) | $(fmt1 "$(med "$c" trelvana cpu)") |" \
         "$(fmt1 "$(med "$c" trelvana_gui cpu)") | $(ratio "$(med "$c" trelvana_gui dps)" "$(med "$c" trelvana dps)") |"
done
echo
if [[ -n $BASELINE ]]; then
    echo "## This build against a baseline"
    echo
    echo "The baseline is \`$BASELINE\`, run headless in every case beside this tree's build, in the same rotation."
    echo
    echo "| scenario | this build | baseline | this ÷ baseline |"
    echo "|---|---:|---:|---:|"
    for c in fan100 fan1000 chat100 chat1000 fan5000 fan10000 snd10 snd100; do
        echo "| $(title "$c"), deliveries/s | $(cell_dps "$c" trelvana) | $(cell_dps "$c" baseline) |" \
             "$(ratio "$(med "$c" trelvana dps)" "$(med "$c" baseline dps)") |"
    done
    for c in lat100 lat1000; do
        echo "| $(title "$c"), p99 µs | $(fmt1 "$(med "$c" trelvana p99)") | $(fmt1 "$(med "$c" baseline p99)") |" \
             "$(ratio "$(med "$c" trelvana p99)" "$(med "$c" baseline p99)") |"
    done
    for c in mem10000 mem1000; do
        echo "| $(fmt_int "${c#mem}") idle connections, bytes each | $(cell "$c" trelvana rss fmt_int) | $(cell "$c" baseline rss fmt_int) |" \
             "$(ratio "$(med "$c" trelvana rss)" "$(med "$c" baseline rss)") |"
    done
    echo
fi
echo "![deliveries per second by scenario](bench.png)"
if [[ -s $NOTES ]]; then
    echo
    echo "## Notes"
    echo
    sort -u "$NOTES" | sed 's/^/- /'
fi
echo
echo "## Individual runs"
echo
echo "Every repetition, in the order run: deliveries/s, latency p50 in µs, or RSS bytes per connection."
echo
echo '```'
awk '$3 == "dps" || $3 == "p50" || $3 == "rss" || $3 == "fail" {
        k = $1 " " $2; if (!(k in v)) order[n++] = k; v[k] = v[k] " " ($3 == "fail" ? "fail:" $4 : $4) }
     END { for (i = 0; i < n; i++) { split(order[i], a, " "); printf "%-9s %-13s%s\n", a[1], a[2], v[order[i]] } }' "$RUNS"
echo '```'
} >"$MD"

# Chart: clustered bars of deliveries/s.
DAT=$WORK/bench.dat
{
    echo "# scenario trelvana ceiling ncat window"
    for c in fan100 fan1000 fan5000 fan10000 snd10 snd100; do
        case $c in fan*) row="\"fan-out ${c#fan}\"" ;; snd*) row="\"${c#snd} senders, 1000\"" ;; esac
        for h in trelvana ceiling ncat trelvana_gui; do
            v=$(med "$c" "$h" dps); isnum "$v" || v="?"
            row+=" $v"
        done
        echo "$row"
    done
} >"$DAT"
if command -v gnuplot >/dev/null; then
    gnuplot <<EOF || echo "gnuplot failed; no chart" >>"$NOTES"
set terminal pngcairo size 1100,560 font ",10"
set output "$WORK/bench.png"
set datafile missing "?"
set title "Broadcast throughput on loopback, 64-byte messages, median of $done_reps (no ncat bar: past its select() limit)"
set ylabel "deliveries per second"
set format y "%.1s%c"
set yrange [0:*]
set grid ytics
set key top left
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
plot "$DAT" using 2:xtic(1) title "trelvana (headless)" lc rgb "#1f77b4", \
     "" using 3 title "ceiling (C epoll)" lc rgb "#7f7f7f", \
     "" using 4 title "ncat --broker" lc rgb "#ff7f0e", \
     "" using 5 title "trelvana, window under Xvfb" lc rgb "#2ca02c"
EOF
fi
cp "$MD" "$OUT/bench.md"
[[ -s $WORK/bench.png ]] && cp "$WORK/bench.png" "$OUT/bench.png"
say "bench: wrote $OUT/bench.md$([[ -s $WORK/bench.png ]] && echo " and $OUT/bench.png") in $(( SECONDS - T0 ))s"

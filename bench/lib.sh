# shellcheck shell=bash
# What every harness under bench/ shares: where the build and its tools are,
# a scratch directory and the processes that must not outlive the run,
# starting and stopping hubs, free ports, certificates, and the results file.
# Sourced, after the caller sets BENCH_NAME (the prefix of its messages):
#
#   source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"     (or ../lib.sh)
#
# Every results file has the header run,rep,case,hub,key,value: rows whose
# run is "context" describe the whole run, the others hold one figure of one
# run (record). bench/report.py reads them all.

BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Debian's python3 renders the reports and runs the Python clients.
PYTHON=/usr/bin/python3; [[ -x $PYTHON ]] || PYTHON=python3
QUICK=${BENCH_QUICK:-0}

say() { printf '%s\n' "$*" >&2; }
die() { say "$BENCH_NAME: $*"; exit 1; }

build_dir() {  # the build directory, absolute: $1, else BENCH_BUILD, else build
    local b=${1:-${BENCH_BUILD:-build}}
    if [[ $b != /* ]]; then
        if [[ -d $b ]]; then b=$(cd "$b" && pwd); else b=$BENCH_ROOT/$b; fi
    fi
    printf '%s\n' "$b"
}

find_tool() {  # name -> its path in BUILD (top level first, then bench/)
    local p
    for p in "$BUILD/$1" "$BUILD/bench/$1"; do [[ -x $p ]] && { printf '%s\n' "$p"; return 0; }; done
    return 1
}

find_hub() {  # the hub binary: BENCH_HUB, else BUILD's; sets HUB
    HUB=${BENCH_HUB:-$BUILD/trelvana}
    [[ -x $HUB ]] || die "hub binary $HUB missing (build it, or name one in BENCH_HUB)"
}

# Thousands of sockets per process: lift the descriptor limit for this shell
# and everything it starts. Sets FDMAX.
lift_fd_limit() {
    if (( $(ulimit -Hn) < 65536 )); then ulimit -Hn 65536 2>/dev/null || true; fi
    ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
    FDMAX=$(ulimit -n)
}

# --- the scratch directory and what is ours to end -----------------------

declare -A OWNED=()   # pid -> the signal it gets if we stop first
own() { OWNED[$1]=${2:-KILL}; }
disown_pid() { unset "OWNED[$1]"; }

bench_cleanup() {  # on exit, error or signal: end what we started, drop the scratch
    local pid
    for pid in "${!OWNED[@]}"; do kill -"${OWNED[$pid]}" "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    [[ -n ${WORK:-} ]] && rm -rf "$WORK"
}

start_work() {  # sets WORK, RUNS (the runs' rows), NOTES, T0; removed on exit
    WORK=$(mktemp -d "/tmp/trelvana-$BENCH_NAME.XXXXXX")
    trap bench_cleanup EXIT
    trap 'exit 130' INT TERM
    RUNS=$WORK/runs.csv; : >"$RUNS"
    NOTES=$WORK/notes.txt; : >"$NOTES"
    T0=$SECONDS
}

copy_binary() {  # path name -> the copy's path: one binary for the whole run, even if the tree is rebuilt meanwhile
    cp "$1" "$WORK/$2" || die "cannot copy $1"
    printf '%s\n' "$WORK/$2"
}

# BENCH_BASELINE names another trelvana binary (an earlier build): every
# harness starts it exactly as it starts this tree's hub, as one more hub in
# the same rotation, and the report sets the two side by side. After
# start_work: BASELINE is the run's copy of it, or empty without one.
take_baseline() {
    BASELINE=${BENCH_BASELINE:-}
    [[ -z $BASELINE ]] && return 0
    [[ -x $BASELINE ]] || die "BENCH_BASELINE $BASELINE is not an executable"
    BASELINE=$(copy_binary "$BASELINE" baseline)
}

find_loadgen() {  # LOADGEN: BENCH_LOADGEN, else the build's load generator
    LOADGEN=${BENCH_LOADGEN:-$(find_tool trelvana_loadgen)} \
        || die "trelvana_loadgen not found in $BUILD (build the bench targets)"
}

make_cert() {  # a throwaway self-signed RSA 2048 certificate: WORK/cert.pem, WORK/key.pem
    command -v openssl >/dev/null || die "openssl is needed for the certificate"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/key.pem" -out "$WORK/cert.pem" -days 1 \
        -subj /CN=localhost >/dev/null 2>&1 || die "openssl could not make a certificate"
}

# --- hubs ----------------------------------------------------------------

free_port() {  # a port nobody listens on, below the ephemeral range
    local i p
    for (( i = 0; i < 50; i++ )); do
        p=$(( 20000 + RANDOM % 12000 ))
        [[ -z $(ss -Htln "sport = :$p" 2>/dev/null) ]] && { echo "$p"; return 0; }
    done
    return 1
}

free_ports() {  # n -> n distinct free ports, one a line
    local got=() p
    while (( ${#got[@]} < $1 )); do
        p=$(free_port) || return 1
        [[ " ${got[*]} " == *" $p "* ]] || got+=("$p")
    done
    printf '%s\n' "${got[@]}"
}

wait_port() {  # port pid: 10 s at most for something to listen on the port while pid lives
    local i
    for (( i = 0; i < 100; i++ )); do
        [[ -n $(ss -Htln "sport = :$1" 2>/dev/null) ]] && return 0
        kill -0 "$2" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

wait_line() {  # log pid pattern [tenths]: 10 s (or tenths of a second) at most for the pattern to show in the log while pid lives
    local i
    for (( i = 0; i < ${4:-100}; i++ )); do
        grep -qa -- "$3" "$1" 2>/dev/null && return 0
        kill -0 "$2" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}

port_in_log() {  # log pattern -> the port of the first "PATTERN ADDRESS:PORT" in the log
    sed -n "s/.*$2 [0-9.]*:\([0-9][0-9]*\).*/\1/p" "$1" 2>/dev/null | head -n1
}

# stop_process PID WHAT [CHILD]: SIGTERM to PID, 5 s grace, then SIGKILL;
# CHILD (default PID) is what we wait for, when PID runs under a wrapper of
# ours. Notes in NOTES an unclean stop, and a non-zero status of a trelvana
# hub (WHAT starting with "trelvana", "baseline" or "hub").
stop_hub() {  # WHAT: stops the hub the harness started (HUB_PID), if any
    [[ -n ${HUB_PID:-} ]] && stop_process "$HUB_PID" "$1"
    HUB_PID=""
}

stop_process() {
    local pid=$1 what=$2 child=${3:-$1} i rc=0
    if ! kill -0 "$child" 2>/dev/null; then  # gone already (one that did not start)
        wait "$child" 2>/dev/null || rc=$?
        disown_pid "$child"; disown_pid "$pid"
        return 0
    fi
    kill -TERM "$pid" 2>/dev/null || true
    for (( i = 0; i < 50; i++ )); do kill -0 "$child" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$child" 2>/dev/null; then
        echo "$what did not stop within 5 s of SIGTERM" >>"$NOTES"
        kill -KILL "$pid" 2>/dev/null || true
        [[ $child == "$pid" ]] || kill -TERM "$child" 2>/dev/null || true
    fi
    wait "$child" 2>/dev/null || rc=$?
    if [[ ($what == trelvana* || $what == baseline* || $what == hub*) && $rc -ne 0 ]]; then
        echo "$what exited with status $rc after SIGTERM" >>"$NOTES"
    fi
    disown_pid "$child"; disown_pid "$pid"
    return 0
}

# run_bounded SECONDS OUT ERR COMMAND...: COMMAND under timeout(1), in the
# background so that a signal to the harness is handled at once; its status.
run_bounded() {
    local seconds=$1 out=$2 err=$3 pid rc=0
    shift 3
    timeout -k 5 "$seconds" "$@" >"$out" 2>"$err" &
    pid=$!
    own "$pid" TERM   # timeout passes it on
    wait "$pid" || rc=$?
    disown_pid "$pid"
    return "$rc"
}

# --- results ---------------------------------------------------------------

RUN=0   # numbers the runs, in the order they are made
REP=0   # the repetition being run
csv() { local v=${1//\"/\"\"}; printf '"%s"' "$v"; }   # one field, quoted
record() { echo "$RUN,$REP,$(csv "$1"),$(csv "$2"),$3,$(csv "$4")" >>"$RUNS"; }   # case hub key value
record_pairs() {  # case hub line: every key=value of a tool's result line
    local pair
    for pair in $3; do [[ $pair == *=* ]] && record "$1" "$2" "${pair%%=*}" "${pair#*=}"; done
}
kv() { tr ' ' '\n' | sed -n "s/^$1=//p" | head -n1; }   # key < result line
context() { printf 'context,,,,%s,%s\n' "$1" "$(csv "$2")"; }

# The command as the repository would run it: no path of this machine.
command_line() {  # script (relative to the repository) [variables shown if set]...
    local line="bash $1 $(shown_path "$BUILD")" v
    shift
    for v in BENCH_QUICK BENCH_REPS BENCH_SCALE BENCH_WINDOW "$@"; do
        [[ -n ${!v:-} ]] && line="$v=${!v} $line"
    done
    printf '%s\n' "$line"
}

# write_results FILE COMMAND EXTRA: the header, what every run says of itself,
# what EXTRA (a function, or "") prints as context rows, the notes, the runs.
write_results() {
    local file=$1 command=$2 extra=$3
    mkdir -p "$(dirname "$file")"
    {
        echo "run,rep,case,hub,key,value"
        context date "$(date -u '+%Y-%m-%d %H:%M UTC')"
        context command "$command"
        context cores "$(nproc 2>/dev/null || echo '?')"
        context cpu "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)"
        context kernel "$(uname -r)"
        context tree "$(git -C "$BENCH_ROOT" describe --always --dirty 2>/dev/null || true)"
        context quick "$QUICK"
        context seconds "$(( SECONDS - T0 ))"
        [[ -n ${BENCH_BASELINE:-} ]] && context baseline "$(shown_path "$BENCH_BASELINE")"
        [[ -n $extra ]] && "$extra"
        sort -u "$NOTES" | while IFS= read -r note; do context note "$note"; done
        cat "$RUNS"
    } >"$file"
}

# result_or_record CASE HUB RC OUT ERR: prints the load generator's result
# line (from OUT), or records why the run failed and returns non-zero.
result_or_record() {
    local line e
    line=$(grep '^result ' "$4" | tail -n1 || true)
    if [[ $3 -ne 0 || $(kv ok <<<"$line") != 1 ]]; then
        e=$(kv error <<<"$line"); e=${e:-exit_$3}
        say "  $2 $1: FAILED ($e)"; tail -n 2 "$5" | sed 's/^/    /' >&2 || true
        record "$1" "$2" fail "$e"
        return 1
    fi
    record "$1" "$2" ok 1
    printf '%s\n' "$line"
}

failed_runs() { grep -F ',fail,"' "$RUNS" || true; }   # the rows of runs that failed

shown_path() {  # a path as a report may show it: relative to the repository, else its name alone
    [[ -z $1 ]] && return 0
    case $1 in
    "$BENCH_ROOT"/*) printf '%s\n' "${1#"$BENCH_ROOT"/}" ;;
    /*) basename "$1" ;;
    *) printf '%s\n' "$1" ;;
    esac
}

# measure CASE HUB SECONDS ARGS...: one run of the load generator (LOADGEN)
# against a fresh hub. The caller's `start_hub HUB CASE` starts it and sets
# HUB_PID, PORT (where the tool connects) and FLAGS (the tool's options for
# that hub and case), non-zero if it did not come up; `stop_hub HUB` (the one
# above, or the caller's own) stops it. The tool's key=value line is
# recorded, or why the run failed.
measure() {
    local c=$1 h=$2 seconds=$3 out=$WORK/tool.out err=$WORK/tool.err line rc=0
    shift 3
    RUN=$(( RUN + 1 ))
    if ! start_hub "$h" "$c"; then
        say "  $h $c: the hub did not come up: $(tail -n 3 "$WORK/hub.log" 2>/dev/null | tr '\n' ' ')"
        record "$c" "$h" fail did_not_start
        stop_hub "$h"; return 0
    fi
    run_bounded "$seconds" "$out" "$err" "$LOADGEN" --hub "127.0.0.1:$PORT" "${FLAGS[@]}" "$@" || rc=$?
    line=$(tail -n1 "$out")
    if (( rc == 0 )) && [[ $line == *=* && $(kv ok <<<"$line") != 0 ]]; then
        say "  $h $c: $line"
        record "$c" "$h" ok 1
        record_pairs "$c" "$h" "$line"
    else
        say "  $h $c: failed: $(tr '\n' ' ' <"$err" | cut -c1-300)"
        record "$c" "$h" fail "exit_$rc"
    fi
    # What trelvana said beyond its start-up lines: errors, cut clients.
    if [[ $h == trelvana* || $h == baseline* ]] && grep -av 'listening' "$WORK/hub.log" >"$WORK/hub.extra" 2>/dev/null &&
       [[ -s $WORK/hub.extra ]]; then
        say "  $h $c: the hub said: $(head -n 5 "$WORK/hub.extra" | tr '\n' ' ')"
    fi
    stop_hub "$h"
}

rotated() {  # rep items... -> the items, turned by rep - 1 (so none is always first after a pause)
    local rep=$1 i
    shift
    local items=("$@")
    for (( i = 0; i < ${#items[@]}; i++ )); do printf '%s\n' "${items[(i + rep - 1) % ${#items[@]}]}"; done
}

# finish SECTION COMMAND EXTRA: writes RESULTS (write_results), prints the
# report's SECTION of them; a smoke run fails if any run failed.
finish() {
    write_results "$RESULTS" "$2" "$3"
    say "$BENCH_NAME: results in $RESULTS ($(( SECONDS - T0 )) s)"
    "$PYTHON" "$BENCH_ROOT/bench/report.py" --section "$1" "$RESULTS" >&2 || die "bench/report.py failed"
    if (( QUICK )) && [[ -n $(failed_runs) ]]; then die "smoke run failed: $(failed_runs | tr '\n' ' ')"; fi
    return 0
}

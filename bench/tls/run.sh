#!/usr/bin/env bash
# What TLS costs the hub: fan-out through trelvana's plain listener, its TLS
# listener and `ncat --broker --ssl`, and TLS handshakes per second (full and
# resumed) on trelvana's TLS listener and ncat's, all measured with
# trelvana_loadgen on 127.0.0.1. Run by hand:
#
#   bash bench/tls/run.sh HUB_BINARY [BUILD_DIR]
#
# BUILD_DIR holds trelvana_loadgen (default: the hub binary's directory).
# Every hub is started fresh for each measurement and stopped after it; the
# hubs take turns within each repetition, in a rotating order. The table
# gives medians over the repetitions, and ratios of those medians, which are
# the figures to compare: the machine is shared, so absolute figures vary
# from one run of this script to the next.
#
# The certificate is a throwaway self-signed RSA 2048 one (the common
# default; what a handshake costs depends on it), made in a scratch
# directory that is removed on exit.
#
# Environment:
#   BENCH_REPS        repetitions (default 3)
#   BENCH_RESULTS     the CSV written (default /tmp/tls-bench.csv); rows
#                     rep,hub,case,receivers,key,value
#   BENCH_WINDOW      messages in flight per receiver, on average (default 16)
#   BENCH_SCALE       multiplies every message count (default 1)
#   BENCH_HANDSHAKES  seconds per handshake measurement (default 5)
#   BENCH_PROCS       processes shaking hands (default 4)
set -euo pipefail

[[ $# -ge 1 ]] || { echo "usage: bash bench/tls/run.sh HUB_BINARY [BUILD_DIR]" >&2; exit 2; }
HUB=$1
BUILD=${2:-$(dirname "$HUB")}
TOOL=$BUILD/trelvana_loadgen
REPS=${BENCH_REPS:-3}
RESULTS=${BENCH_RESULTS:-/tmp/tls-bench.csv}
WINDOW=${BENCH_WINDOW:-16}
HANDSHAKE_S=${BENCH_HANDSHAKES:-5}
HANDSHAKE_PROCS=${BENCH_PROCS:-4}
SIZE=64
RECEIVER_COUNTS=(100 1000)
# Messages per fan-out run, by receiver count, chosen for runs of a few
# seconds each on loopback at the default window. ncat --broker --ssl relays
# one to two tenths as fast, so it is sent a sixteenth of them.
SCALE=${BENCH_SCALE:-1}
declare -A COUNT=([100]=$(( 40000 * SCALE )) [1000]=$(( 4000 * SCALE )))
NCAT_DIVISOR=16
declare -A PROCS=([100]=2 [1000]=4)
HUBS=(trelvana_plain trelvana_tls ncat_tls)

say() { printf '%s\n' "$*" >&2; }
die() { say "tls bench: $*"; exit 1; }

[[ -x $HUB ]] || die "$HUB is not an executable"
[[ -x $TOOL ]] || die "$TOOL not found (build the trelvana_loadgen target)"
command -v openssl >/dev/null || die "openssl is needed for the certificate"
HAVE_NCAT=0; command -v ncat >/dev/null && HAVE_NCAT=1

# The hubs and the tool each hold a descriptor per client.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

WORK=$(mktemp -d /tmp/trelvana-tls-bench.XXXXXX)
HUB_PID=""
# shellcheck source=../tlsfanout/hubs.sh
source "$(dirname "${BASH_SOURCE[0]}")/../tlsfanout/hubs.sh"
cleanup() {
    if [[ -n $HUB_PID ]]; then kill -KILL "$HUB_PID" 2>/dev/null || true; fi
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# One binary for the whole run, even if the tree is rebuilt meanwhile.
cp "$HUB" "$WORK/trelvana" || die "cannot copy $HUB"
HUB_COPY=$WORK/trelvana

CERT=$WORK/cert.pem KEY=$WORK/key.pem
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$KEY" -out "$CERT" -days 1 -subj /CN=localhost \
    >/dev/null 2>&1 || die "openssl could not make a certificate"

# start_hub KIND: sets HUB_PID, PORT (where clients connect) and FLAGS (the
# tool's options for that hub). Non-zero if it did not come up.
start_hub() {
    local plain tls log=$WORK/hub.log
    HUB_PID=""; PORT=""; FLAGS=()
    plain=$(free_port) || return 1
    tls=$(free_port) || return 1
    [[ $tls != "$plain" ]] || tls=$(( plain + 1 ))
    case $1 in
    trelvana_plain)
        "$HUB_COPY" --headless --bind 127.0.0.1 --port "$plain" >/dev/null 2>"$log" &
        HUB_PID=$!; PORT=$plain
        wait_listening "$plain" ;;
    trelvana_tls)
        "$HUB_COPY" --headless --bind 127.0.0.1 --port "$plain" \
            --tls-port "$tls" --tls-cert "$CERT" --tls-key "$KEY" >/dev/null 2>"$log" &
        HUB_PID=$!; PORT=$tls; FLAGS=(--tls)
        wait_listening "$plain" && wait_listening "$tls" ;;
    ncat_tls)
        ncat --broker --ssl --ssl-cert "$CERT" --ssl-key "$KEY" --listen 127.0.0.1 "$tls" --max-conns 1100 \
            </dev/null >/dev/null 2>"$log" &
        HUB_PID=$!; PORT=$tls; FLAGS=(--tls --excludes-sender)
        wait_listening "$tls" ;;
    esac
}

echo "rep,hub,case,receivers,key,value" >"$RESULTS"
FAILURES=$WORK/failures; : >"$FAILURES"

# measure REP HUB CASE RECEIVERS TOOL_OPTIONS...: one measurement on a fresh hub.
measure() {
    local rep=$1 hub=$2 case=$3 receivers=$4 line options=()
    shift 4
    if ! start_hub "$hub"; then
        say "  $hub $case $receivers: the hub did not come up: $(tail -n 3 "$WORK/hub.log" | tr '\n' ' ')"
        echo "$hub $case $receivers (rep $rep): the hub did not come up" >>"$FAILURES"
        stop_hub; return 0
    fi
    # Handshakes are always TLS, and the hub's CPU time is read in fan-out only.
    [[ $case == fanout ]] && options=("${FLAGS[@]}" --hub-pid "$HUB_PID")
    # The tool bounds itself (--timeout, handshake seconds); timeout(1) is
    # the bound on the tool.
    if line=$(timeout 300 "$TOOL" --hub "127.0.0.1:$PORT" "${options[@]}" "$@" 2>"$WORK/tool.log"); then
        say "  $hub $case $receivers: $line"
        record "$rep" "$hub" "$case" "$receivers" "$line"
    else
        say "  $hub $case $receivers: failed: $(tr '\n' ' ' <"$WORK/tool.log")"
        echo "$hub $case $receivers (rep $rep): $(tr '\n' ' ' <"$WORK/tool.log")" >>"$FAILURES"
        record "$rep" "$hub" "$case" "$receivers" "failed=1"
    fi
    stop_hub
}

ktls="not available"
grep -qw tls /proc/sys/net/ipv4/tcp_available_ulp 2>/dev/null && ktls="available"
say "tls bench: hub $HUB, tool $TOOL, $REPS repetition(s), window $WINDOW, $SIZE-byte messages, RSA 2048 certificate"
say "tls bench: kernel TLS $ktls (tcp_available_ulp: $(cat /proc/sys/net/ipv4/tcp_available_ulp 2>/dev/null || echo '?'))"
(( HAVE_NCAT )) || say "tls bench: ncat not found; its columns stay empty"

started=$SECONDS
for (( rep = 1; rep <= REPS; rep++ )); do
    say "repetition $rep of $REPS"
    # Rotate the order of the hubs, so none is always first after a pause.
    order=()
    for (( i = 0; i < ${#HUBS[@]}; i++ )); do order+=("${HUBS[(i + rep - 1) % ${#HUBS[@]}]}"); done
    for receivers in "${RECEIVER_COUNTS[@]}"; do
        for hub in "${order[@]}"; do
            [[ $hub == ncat_* ]] && (( ! HAVE_NCAT )) && continue
            count=${COUNT[$receivers]}
            [[ $hub == ncat_* ]] && count=$(( count / NCAT_DIVISOR ))
            measure "$rep" "$hub" fanout "$receivers" --receivers "$receivers" --count "$count" --size "$SIZE" \
                --window "$WINDOW" --pace average --procs "${PROCS[$receivers]}" --timeout 60
        done
    done
    for hub in "${order[@]}"; do
        [[ $hub == trelvana_plain ]] && continue
        [[ $hub == ncat_* ]] && (( ! HAVE_NCAT )) && continue
        measure "$rep" "$hub" handshakes_full - --handshakes "$HANDSHAKE_S" --procs "$HANDSHAKE_PROCS"
        measure "$rep" "$hub" handshakes_resumed - --handshakes "$HANDSHAKE_S" --procs "$HANDSHAKE_PROCS" --resume
    done
done

# --- table -------------------------------------------------------------------
median() {  # hub case receivers key -> median over the repetitions, or "-"
    awk -F, -v h="$1" -v c="$2" -v r="$3" -v k="$4" \
        'NR > 1 && $2 == h && $3 == c && $4 == r && $5 == k && $6 != "nan" { print $6 }' "$RESULTS" |
        sort -g | awk '{ v[NR] = $1 } END {
            if (NR == 0) print "-"
            else if (NR % 2) print v[(NR + 1) / 2]
            else printf "%.6g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f\n", a / b }'; }
fmt() { awk -v v="$1" -v d="$2" 'BEGIN { if (v == "-") print "-"; else printf "%.*f\n", d, v }'; }

row() {  # label case receivers key decimals [no ratios]
    local p t n tn="-" tp="-"
    p=$(median trelvana_plain "$2" "$3" "$4"); t=$(median trelvana_tls "$2" "$3" "$4"); n=$(median ncat_tls "$2" "$3" "$4")
    if [[ -z ${6:-} ]]; then tn=$(ratio "$t" "$n"); tp=$(ratio "$t" "$p"); fi
    printf '%-30s %9s %15s %15s %15s %10s %10s\n' "$1" "$3" "$(fmt "$p" "$5")" "$(fmt "$t" "$5")" "$(fmt "$n" "$5")" \
        "$tn" "$tp"
}

echo
echo "Medians of $REPS repetition(s); window $WINDOW, $SIZE-byte messages; kernel TLS $ktls."
printf '%-30s %9s %15s %15s %15s %10s %10s\n' "" receivers "trelvana plain" "trelvana TLS" "ncat TLS" "TLS/ncat" "TLS/plain"
for receivers in "${RECEIVER_COUNTS[@]}"; do row "deliveries/s" fanout "$receivers" deliveries_per_s 0; done
for receivers in "${RECEIVER_COUNTS[@]}"; do row "hub CPU ns/delivery" fanout "$receivers" hub_cpu_ns_per_delivery 0; done
row "full handshakes/s" handshakes_full - handshakes_per_s 0
row "resumed handshakes/s" handshakes_resumed - handshakes_per_s 0
row "not resumed (of resumed runs)" handshakes_resumed - not_resumed 0 no-ratios
echo "(hub CPU: utime + stime from /proc, 10 ms ticks; ratios are of the medians; - : no figure)"
echo "Results: $RESULTS; took $(( SECONDS - started )) s."
if [[ -s $FAILURES ]]; then
    echo "Failures:"
    sed 's/^/  /' "$FAILURES"
fi

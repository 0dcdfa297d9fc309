#!/usr/bin/env bash
# `make bench`: every door's harness in one run, one after the other (each
# rotates its own hubs within its repetitions), then bench/report.py renders
# docs/bench.md and docs/bench.png from all their results files:
#
#   plain     bench/run.sh: the plain door against lean-mt, the ceiling and
#             ncat, the hub on one I/O thread beside its default, history
#             amplification, the window under Xvfb
#   tls       bench/tls/run.sh: fan-out over TLS, handshakes per second
#   web       bench/web/run.sh: fan-out over the WebSocket
#   resume    bench/resume/run.sh: a reconnect storm of pages resumed from
#             the room's history, beside a talker and fast readers
#   liveness  bench/liveness/run.sh: the room under attack, timed by a talker
#   cluster   bench/cluster/run.sh: a room over NATS, where nats-server is
#             installed (skipped, and said so, where it is not)
#
#   bash bench/all.sh [BUILD_DIR]            full run, about twenty minutes
#   BENCH_QUICK=1 bash bench/all.sh [BUILD]  smoke run (the bench_smoke test):
#                                            every part briefly, the report and
#                                            picture rendered into the scratch
#                                            directory, nothing else written
#
# Environment (and each harness's own, passed on):
#   BENCH_PARTS   only these parts, in this order (default: plain tls web
#                 resume liveness cluster); the report still includes the last
#                 results of the others
#   BENCH_OUT     where bench.md and bench.png go (default: docs/)
#   BENCH_BASELINE  another trelvana binary (an earlier build, e.g. of the
#                 commit before): every part runs it beside this build, started
#                 the same way and in the same rotation (the cluster part: the
#                 rooms of 1 and 4 hubs; liveness: beside the headless hub),
#                 and the report adds this ÷ baseline to each door
set -euo pipefail

BENCH_NAME=bench-all
# shellcheck source=lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
BUILD=$(build_dir "${1:-}")
OUT=${BENCH_OUT:-$BENCH_ROOT/docs}
read -r -a PARTS <<<"${BENCH_PARTS:-plain tls web resume liveness cluster}"
declare -A SCRIPT=([plain]=bench/run.sh [tls]=bench/tls/run.sh [web]=bench/web/run.sh [resume]=bench/resume/run.sh
                   [liveness]=bench/liveness/run.sh [cluster]=bench/cluster/run.sh)
declare -A FILE=([plain]=results.csv [tls]=tls.csv [web]=web.csv [resume]=resume.csv [liveness]=liveness.csv
                 [cluster]=cluster.csv)

start_work
# A smoke run keeps everything in its scratch directory, so that it never
# replaces a full run's results or report.
if (( QUICK )); then DIR=$WORK/results; OUT=$WORK/report; else DIR=$BUILD/bench; fi
mkdir -p "$DIR"

failed=()
for part in "${PARTS[@]}"; do
    [[ -n ${SCRIPT[$part]:-} ]] || die "BENCH_PARTS: no part $part (plain tls web resume liveness cluster)"
    if [[ $part == cluster && -z ${BENCH_NATS:-} ]] && ! command -v nats-server >/dev/null; then
        say "bench: cluster rows skipped: nats-server is not installed (Debian: nats-server)"
        rm -f "$DIR/${FILE[cluster]}"   # the report says "not run" rather than show an old run
        continue
    fi
    say "=== $part: ${SCRIPT[$part]} ($(( SECONDS - T0 )) s in) ==="
    # In the background, so that a signal to this script reaches the part at once.
    BENCH_RESULTS=$DIR/${FILE[$part]} bash "$BENCH_ROOT/${SCRIPT[$part]}" "$BUILD" &
    pid=$!; own "$pid" TERM
    wait "$pid" || failed+=("$part")
    disown_pid "$pid"
done

"$PYTHON" "$BENCH_ROOT/bench/report.py" "$DIR" --out "$OUT" || die "bench/report.py failed"
(( ${#failed[@]} == 0 )) || die "these parts failed: ${failed[*]} (their rows say which runs)"
say "bench: every part done in $(( SECONDS - T0 )) s"

#!/usr/bin/env bash
# Every fuzz target for a bounded time: run-all.sh BUILD [SECONDS] [JOBS]
# Each target in BUILD/tests/fuzz/libfuzzer runs SECONDS (default 60) under
# ASan and UBSan from its seeds in the repository (campaign.sh), at most
# JOBS at once (default: the cores, nproc), so the whole stage takes about
# SECONDS × ⌈targets ÷ JOBS⌉ plus start-up. Each campaign's output and
# anything it found go to BUILD/tests/fuzz/run-all/TARGET; a line per
# target says what it did. Fails when any target found a crash, a leak,
# undefined behaviour or a broken invariant, or did not run.
set -uo pipefail
build=${1:?usage: run-all.sh BUILD [SECONDS] [JOBS]}
seconds=${2:-60}
jobs=${3:-$(nproc)}
here="$(realpath "$(dirname "$0")")"
out="$(realpath -m "$build/tests/fuzz/run-all")"
targets=("$build"/tests/fuzz/libfuzzer/*_fuzzer)
if [[ ! -x "${targets[0]}" ]]; then
    echo "run-all.sh: no fuzz targets in $build/tests/fuzz/libfuzzer (build with clang++-14 installed)" >&2
    exit 1
fi
rm -rf "$out"
mkdir -p "$out"

run_one() {
    local fuzzer=$1 name
    name="$(basename "$fuzzer" _fuzzer)"
    "$here/campaign.sh" "$fuzzer" "$seconds" "$out/$name" >"$out/$name.log" 2>&1
    echo $? >"$out/$name.status"
}
export -f run_one
export here out seconds
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'

failed=0
for fuzzer in "${targets[@]}"; do
    name="$(basename "$fuzzer" _fuzzer)"
    status=$(cat "$out/$name.status" 2>/dev/null || echo none)
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$name.log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$out/$name.log")
    coverage=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$out/$name.log" | tail -1)
    if [[ "$status" == 0 ]]; then
        echo "fuzz $name: ok, ${runs:-?} runs, ${rate:-?}/s, ${coverage:-no coverage line}"
    else
        failed=1
        echo "fuzz $name: FAILED (status $status); its output: $out/$name.log" >&2
        grep -E 'invariant broken|ERROR: |SUMMARY: |runtime error' "$out/$name.log" | head -5 >&2
        ls "$out/$name"/crash-* "$out/$name"/leak-* "$out/$name"/timeout-* "$out/$name"/oom-* 2>/dev/null >&2
    fi
done
exit $failed

#!/usr/bin/env bash
# A bounded fuzzing campaign: campaign.sh FUZZER SECONDS WORK_DIR
# FUZZER is build/tests/fuzz/libfuzzer/NAME_fuzzer; it starts from the seed
# corpus in the repository (corpus/NAME), with the dictionary dict/NAME.dict
# when there is one. What it learns goes to WORK_DIR/corpus, never into the
# repository. A crash, a leak, undefined behaviour or a broken invariant
# leaves its input in WORK_DIR and fails the campaign.
set -euo pipefail
# Absolute paths: a target may work in a scratch directory of its own.
fuzzer="$(realpath "$1")" seconds=$2 work="$(realpath -m "$3")"
here="$(realpath "$(dirname "$0")")"
name="$(basename "$fuzzer" _fuzzer)"
seeds="$here/corpus/$name"
options=()
if [[ -f "$here/dict/$name.dict" ]]; then
    options+=(-dict="$here/dict/$name.dict")
fi
mkdir -p "$work/corpus"
exec "$fuzzer" -max_total_time="$seconds" -max_len=16384 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/" "${options[@]}" "$work/corpus" "$seeds"

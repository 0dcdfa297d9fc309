#!/usr/bin/env bash
# A bounded fuzzing campaign: campaign.sh FUZZER SECONDS WORK_DIR
# Starts from the seed corpus in the repository; what it learns goes to
# WORK_DIR/corpus, never into the repository. A crash or a broken invariant
# leaves its input in WORK_DIR and fails the campaign.
set -euo pipefail
fuzzer=$1 seconds=$2 work=$3
seeds="$(dirname "$0")/corpus"
mkdir -p "$work/corpus"
exec "$fuzzer" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" "$seeds"

# shellcheck shell=bash
# Sourced by the install checks. Every check runs even after one fails, so
# that a run reports all that is wrong at once; the script ends with
# `tally NAME`, one summary line, and a non-zero exit (which fails the CTest
# case) when anything failed.

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

tally() {
    if [ "$failures" -eq 0 ]; then
        echo "$1: all checks passed"
    else
        echo "$1: $failures checks failed"
        exit 1
    fi
}

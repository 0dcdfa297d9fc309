#!/usr/bin/env bash
# Builds each probe target of tests/rooms: one named "allowed" must compile,
# any other must fail for the one reason that its header is not visible.
set -uo pipefail
build=$1
shift
failures=0
for probe in "$@"; do
  target=${probe%%:*}
  header=${probe#*:}
  output=$(cmake --build "$build" --target "$target" 2>&1)
  status=$?
  if [[ $target == *_allowed_* ]]; then
    if [ $status -eq 0 ]; then
      echo "ok: $target compiles"
    else
      echo "FAIL: $target should compile:"; echo "$output"; failures=$((failures + 1))
    fi
  elif [ $status -ne 0 ] && grep -q "$header: No such file or directory" <<<"$output"; then
    echo "ok: $target cannot see $header"
  else
    echo "FAIL: $target should not see $header:"; echo "$output"; failures=$((failures + 1))
  fi
done
exit $((failures > 0))

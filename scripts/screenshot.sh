#!/usr/bin/env bash
# Takes docs/window.png: the window as the X session test leaves it on
# screen (Xvfb and openbox), with relayed lines, typed text and the menu
# open. BUILD names the build folder (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}

bash scripts/ensure-deps.sh test
make build BUILD="$build"
(cd "$build" && ctest -R '^tst_window_x11$' --output-on-failure)
mkdir -p docs
cp "$build/tests/ui/window.png" docs/window.png
echo "docs/window.png updated" >&2

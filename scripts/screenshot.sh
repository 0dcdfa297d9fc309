#!/usr/bin/env bash
# Takes the window's pictures for the README, as the X session test leaves
# them on screen (Xvfb and openbox): docs/window.png (relayed lines, bytes
# that are not text among them, and typed text), docs/window-menu.png (the
# menu open) and docs/window-info.png (the info box with its caption); and
# the page as the browser test leaves it in Chromium: docs/web-page.png.
# BUILD names the build folder (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}

bash scripts/ensure-deps.sh test
make build BUILD="$build"
(cd "$build" && ctest -R '^tst_window_x11$' --output-on-failure)
mkdir -p docs
for picture in window.png window-menu.png window-info.png; do
    cp "$build/tests/ui/$picture" "docs/$picture"
done
page="$PWD/docs/web-page.png"
(cd "$build" && TRELVANA_SCREENSHOT="$page" ctest -R '^tst_browser$' --output-on-failure)
echo "docs/window.png, docs/window-menu.png, docs/window-info.png and docs/web-page.png updated" >&2

#!/usr/bin/env bash
# Installs the Debian packages a make target needs, if any is missing.
# As root it runs apt-get; otherwise it prints the one command to run as root
# and fails. Both install the same packages the same way.
set -euo pipefail

build=(cmake ninja-build pkg-config g++ qt6-base-dev libgl-dev libssl-dev libwslay-dev libnats-dev fonts-dejavu-core scdoc)
# dpkg-dev builds the package. The tests also check it with lintian, and the
# installed files with desktop-file-utils, appstream, systemd and man-db; the
# X session test asks the window to close as a window manager does (xcb);
# the TLS tests make their certificates with openssl and connect with the
# clients people use: openssl, gnutls-cli, ncat, socat and python3; the web
# tests speak WebSocket with python3-websockets and drive the page in
# Chromium through Selenium; promtool (prometheus) checks the metrics; the
# cluster tests run their own nats-server with JetStream.
package=("${build[@]}" dpkg-dev)
test=("${build[@]}" nats-server openssl gnutls-bin ncat socat python3 python3-websockets chromium chromium-driver
      python3-selenium prometheus xvfb xdotool x11-utils openbox libxcb1-dev clang-14 libclang-rt-14-dev procps iproute2
      dpkg-dev lintian desktop-file-utils appstream systemd man-db)
# The bench renders its report with python3 and its picture with
# python3-matplotlib, and counts the hubs' system calls with perf; ss
# (iproute2) sees when a hub listens; the TLS rows make a certificate with
# openssl; the cluster rows run a nats-server.
bench=("${build[@]}" nats-server xvfb ncat python3 python3-matplotlib procps iproute2 openssl linux-perf)

case "${1:-build}" in
  build) wanted=("${build[@]}") ;;
  package) wanted=("${package[@]}") ;;
  test) wanted=("${test[@]}") ;;
  bench) wanted=("${bench[@]}") ;;
  *) echo "usage: $0 build|package|test|bench" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

options=(-y -q --no-install-recommends)
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages. Run this as root (for example after su -):" >&2
  echo "  apt-get update && apt-get install ${options[*]} ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install "${options[@]}" "${missing[@]}"

#!/usr/bin/env bash
# Installs the Debian packages a make target needs, if any is missing.
# As root it runs apt-get; otherwise it prints the one command to run and fails.
set -euo pipefail

build=(cmake ninja-build g++ qt6-base-dev libgl-dev fonts-dejavu-core)
test=("${build[@]}" xvfb xdotool x11-utils openbox clang libclang-rt-14-dev procps iproute2)
bench=("${build[@]}" xvfb ncat gnuplot-nox procps)

case "${1:-build}" in
  build) wanted=("${build[@]}") ;;
  test) wanted=("${test[@]}") ;;
  bench) wanted=("${bench[@]}") ;;
  *) echo "usage: $0 build|test|bench" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages. Install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"

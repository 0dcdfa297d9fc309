#!/usr/bin/env bash
# Follows the README on a fresh Debian 12 machine: a debootstrap root
# (minbase, nothing else installed), the README's apt-get line, a clone of
# this checkout's HEAD, then the given make targets, as root and with no
# LANG, as a new user would. The base root is cached between runs on the
# same machine; every run starts from a pristine copy of it.
#
#   .ci/fresh-root.sh 'make run ARGS=--version' 'make package' ...
set -euo pipefail
cd "$(dirname "$0")/.."

suite=bookworm
mirror=http://deb.debian.org/debian
cache=${TRELVANA_ROOT_CACHE:-/var/cache/trelvana-ci}
base=$cache/$suite-minbase.tar

[ $# -gt 0 ] || { echo "usage: $0 'command' ..." >&2; exit 2; }
if ! command -v debootstrap >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap
fi

if [ ! -f "$base" ]; then
    mkdir -p "$cache"
    making=$(mktemp -d /var/tmp/trelvana-base.XXXXXX)
    debootstrap --variant=minbase "$suite" "$making/root" "$mirror" >"$making/debootstrap.log" 2>&1 ||
        { tail -20 "$making/debootstrap.log" >&2; exit 1; }
    tar -C "$making/root" -cf "$base.part" .
    mv "$base.part" "$base"
    rm -rf "$making"
fi

work=$(mktemp -d /var/tmp/trelvana-fresh.XXXXXX)
root=$work/root
cleanup() {
    # Mounts first, deepest first, so that removing the root never reaches
    # the host's /dev or /proc.
    for mount in $(findmnt -rn -o TARGET | grep -F "$root" | sort -r); do
        umount -l "$mount" 2>/dev/null || true
    done
    if findmnt -rn -o TARGET | grep -qF "$root"; then
        echo "fresh root: mounts left under $root, not removed" >&2
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT
mkdir -p "$root"
tar -C "$root" -xf "$base"

mount -t proc proc "$root/proc"
mount -t sysfs sys "$root/sys"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"
mount -t tmpfs tmpfs "$root/dev/shm"
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"
cp /etc/resolv.conf "$root/etc/resolv.conf"

# The checkout's HEAD as a repository to clone, as `git clone URL` would.
git bundle create "$root/trelvana.bundle" HEAD >/dev/null 2>&1

in_root() {
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb \
        chroot "$root" /bin/bash -euo pipefail -c "$1"
}
step() {
    local started=$SECONDS
    echo "fresh root: $1" >&2
    in_root "$2"
    echo "fresh root: $1: $((SECONDS - started)) s" >&2
}

step "the README's apt-get line" \
    'apt-get update && apt-get install -y --no-install-recommends make git ca-certificates'
step "git clone" 'cd /root && git clone -q /trelvana.bundle trelvana'
for command in "$@"; do
    step "$command" "cd /root/trelvana && $command"
done

#!/usr/bin/env bash
# Builds trelvana_<version>_<arch>.deb from a configured and built tree:
#   build-deb.sh BUILD_DIR OUTPUT_DIR
# The files are the install rules' tree for prefix /usr, binary stripped as
# dh_strip does;
# the package adds its copyright, changelog and maintainer scripts, and takes
# its version from the build (dist/package.env, written by CMake). Runs
# lintian on the result when it is installed and fails on any error it finds.
set -euo pipefail

build=$(realpath "$1")
output=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
# shellcheck source=/dev/null
source "$build/dist/package.env" # VERSION, RELEASE_EPOCH
arch=$(dpkg --print-architecture)
deb="$output/trelvana_${VERSION}_${arch}.deb"

work=$(mktemp -d "$build/deb-work.XXXXXX")
trap 'rm -rf "$work"' EXIT
root="$work/root"
umask 022

DESTDIR="$root" cmake --install "$build" --prefix /usr >/dev/null
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/trelvana"

doc="$root/usr/share/doc/trelvana"
install -d "$doc" "$root/DEBIAN"
install -m 0644 "$here/copyright" "$doc/copyright"
date=$(date -u -R -d "@$RELEASE_EPOCH")
sed -e "s/@VERSION@/$VERSION/" -e "s/@DATE@/$date/" "$here/changelog" | gzip -9n >"$doc/changelog.gz"
gzip -9n "$root/usr/share/man/man1/trelvana.1"

# dpkg-shlibdeps reads the package's name from debian/control; a stub does.
mkdir -p "$work/src/debian"
printf 'Source: trelvana\n\nPackage: trelvana\nArchitecture: any\n' >"$work/src/debian/control"
depends=$(cd "$work/src" && dpkg-shlibdeps -O -e"$root/usr/bin/trelvana" 2>/dev/null)
depends=${depends#shlibs:Depends=}
[ -n "$depends" ] || { echo "build-deb.sh: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

install -m 0755 "$here/postinst" "$here/prerm" "$here/postrm" "$root/DEBIAN/"
(cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/md5sums"
size=$(du -sk --apparent-size --exclude=DEBIAN "$root" | cut -f1)
sed -e "s/@VERSION@/$VERSION/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
    "$here/control" >"$root/DEBIAN/control"

# The same tree gives the same package: every time stamp is the release's.
find "$root" -exec touch --no-dereference --date="@$RELEASE_EPOCH" {} +
SOURCE_DATE_EPOCH=$RELEASE_EPOCH dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"

if command -v lintian >/dev/null; then
    # Every tag is shown; an error fails the build. Its warning against root
    # is for unpacking packages of unknown origin; this one was built here,
    # and the README builds it as root.
    as_root=()
    [ "$(id -u)" -eq 0 ] && as_root=(--allow-root)
    lintian "${as_root[@]}" --fail-on error --display-info --display-experimental --pedantic "$deb"
fi

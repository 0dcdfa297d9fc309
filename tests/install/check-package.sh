#!/usr/bin/env bash
# The Debian package built from this build tree: its control fields and
# files, a stripped binary, a changelog of this version, a copyright file
# with the licence of LICENSE, lintian without error (build-deb.sh runs it
# when installed), and an install, enable and purge in a scratch root that
# leaves nothing of the package behind.
#   check-package.sh BUILD_DIR VERSION SOURCE_DIR
set -euo pipefail

build=$1
version=$2
source_dir=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/tally.sh"

arch=$(dpkg --print-architecture)
deb="$work/trelvana_${version}_${arch}.deb"
if ! bash "$source_dir/dist/deb/build-deb.sh" "$build" "$work"; then
    echo "FAIL: build-deb.sh (lintian reports errors above, or the build failed)"
    exit 1
fi
[ -f "$deb" ] || { echo "FAIL: no $deb"; exit 1; }

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = trelvana ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), the project is $version"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
for dependency in libc6 libqt6core6 libqt6widgets6 qt6-qpa-plugins; do
    [[ ", $(field Depends) " == *", $dependency "* ]] || fail "Depends: lacks $dependency: $(field Depends)"
done
for name in Maintainer Section Priority Installed-Size; do
    [ -n "$(field "$name")" ] || fail "no $name:"
done
[ "$(field Description | wc -l)" -gt 3 ] || fail "Description: has no long description"

expected='./usr/bin/trelvana
./usr/lib/systemd/system/trelvana.service
./usr/share/applications/trelvana.desktop
./usr/share/doc/trelvana/changelog.gz
./usr/share/doc/trelvana/copyright
./usr/share/icons/hicolor/scalable/apps/trelvana.svg
./usr/share/man/man1/trelvana.1.gz
./usr/share/metainfo/org.trelvana.trelvana.metainfo.xml'
listing=$(dpkg-deb --contents "$deb")
actual=$(awk '$1 !~ /^d/ { print $6 }' <<<"$listing" | LC_ALL=C sort)
[ "$actual" = "$expected" ] || { fail "package files"; diff <(echo "$expected") <(echo "$actual") || true; }
awk '$2 != "root/root" { bad = 1 } END { exit bad }' <<<"$listing" || fail "files not owned by root"

dpkg-deb --extract "$deb" "$work/files"
sections=$(readelf --section-headers --wide "$work/files/usr/bin/trelvana")
for section in .symtab .debug_info .comment; do
    if grep -qF " $section " <<<"$sections"; then fail "binary keeps $section"; fi
done
zcat "$work/files/usr/share/doc/trelvana/changelog.gz" >"$work/changelog"
changelog_version=$(dpkg-parsechangelog --file "$work/changelog" --show-field Version)
[ "$changelog_version" = "$version" ] || fail "changelog's version is $changelog_version"

# The licence, as the source's LICENSE states it: the copyright file is in
# the machine-readable format (lintian reads that form only in a source
# package) and carries LICENSE's holder and its text word for word; the
# AppStream metainfo names the same licence.
licence="$source_dir/LICENSE"
copyright="$work/files/usr/share/doc/trelvana/copyright"
format='Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/'
[ "$(head -n 1 "$copyright")" = "$format" ] || fail "copyright is not machine-readable: $(head -n 1 "$copyright")"
holder=$(sed -n 's/^Copyright (c) //p' "$licence")
[ -n "$holder" ] || fail "LICENSE names no copyright holder"
grep -qxF "Copyright: $holder" "$copyright" || fail "copyright does not name '$holder'"
# Files: * names its licence; the stand-alone paragraph of that name, after a
# blank line, holds the text (" ." lines are its blank lines).
short=$(awk '/^Files: \*$/ { files = 1 } files && /^License: / { print $2; exit }' "$copyright")
[ -n "$short" ] || fail "copyright's Files: * paragraph names no License:"
words() { tr -s '[:space:]' ' ' | sed 's/^ //; s/ $//'; }
packaged=$(awk -v name="License: $short" '
    $0 == name && blank { text = 1; next }
    text && /^ / { sub(/^ /, ""); if ($0 == ".") $0 = ""; print; next }
    text { exit }
    { blank = ($0 == "") }' "$copyright" | words)
# LICENSE's text: what follows its copyright line.
upstream=$(sed '1,/^Copyright (c) /d' "$licence" | words)
if [ -z "$upstream" ] || [ "$packaged" != "$upstream" ]; then fail "copyright's '$short' text is not LICENSE's"; fi
spdx=$(sed -n '1s/ License$//p' "$licence")
metainfo_licence=$(sed -n 's|.*<project_license>\(.*\)</project_license>.*|\1|p' \
    "$work/files/usr/share/metainfo/org.trelvana.trelvana.metainfo.xml")
if [ -z "$spdx" ] || [ "$metainfo_licence" != "$spdx" ]; then
    fail "metainfo's project_license is '$metainfo_licence', LICENSE is '$spdx'"
fi

dpkg-deb --control "$deb" "$work/control"
for script in postinst prerm postrm; do
    sh -n "$work/control/$script" || fail "$script does not parse"
done

# A scratch root with its own dpkg database; the maintainer scripts run on
# this machine with DPKG_ROOT set, as they do for any installation into
# another root. Dependencies are not installed there, only the package.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
scratch_dpkg() { dpkg --root="$root" --force-script-chrootless --force-depends "$@" >/dev/null 2>&1; }
if scratch_dpkg --install "$deb"; then
    [ -x "$root/usr/bin/trelvana" ] || fail "installed: no /usr/bin/trelvana"
    # What `systemctl enable trelvana` makes, from the unit's [Install], a
    # drop-in as `systemctl edit trelvana` leaves it, and man-db's formatted
    # copy of the page after `man trelvana`.
    wants="$root/etc/systemd/system/multi-user.target.wants"
    mkdir -p "$wants" "$root/etc/systemd/system/trelvana.service.d" "$root/var/cache/man/cat1"
    cp "$root/usr/share/man/man1/trelvana.1.gz" "$root/var/cache/man/cat1/"
    ln -s /usr/lib/systemd/system/trelvana.service "$wants/trelvana.service"
    printf '[Service]\nEnvironment=TRELVANA_PORT=4000\n' >"$root/etc/systemd/system/trelvana.service.d/override.conf"
    if scratch_dpkg --purge trelvana; then
        left=$(cd "$root" && find . \( -not -type d -o -name 'trelvana*' \) -not -path './var/lib/dpkg/*')
        [ -z "$left" ] || fail "purge left: $left"
    else
        fail "dpkg --purge"
    fi
else
    fail "dpkg --install"
fi

tally "package"

#!/usr/bin/env bash
# `cmake --install --prefix /usr` into a temporary DESTDIR gives exactly the
# tree below, and each file passes its format's validator: desktop entry,
# AppStream metainfo, systemd unit (verify, and the hardening score), manual
# page. The validators run when installed (scripts/ensure-deps.sh test
# installs them); a validator's warnings fail the test as its errors do.
#   check-install.sh BUILD_DIR VERSION
set -euo pipefail

build=$1
version=$2
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/tally.sh"
# Runs a checker; any output at all, or a non-zero exit, is a failure.
quiet() {
    local what=$1 out
    shift
    if ! out=$("$@" 2>&1) || [ -n "$out" ]; then
        fail "$what"
        printf '%s\n' "$out"
    else
        echo "ok: $what"
    fi
}
have() { command -v "$1" >/dev/null || { echo "skipped: $1 is not installed"; false; }; }

DESTDIR="$dest" cmake --install "$build" --prefix /usr >/dev/null
root="$dest/usr"

expected='bin/trelvana
lib/systemd/system/trelvana.service
share/applications/trelvana.desktop
share/icons/hicolor/scalable/apps/trelvana.svg
share/man/man1/trelvana.1
share/metainfo/org.trelvana.trelvana.metainfo.xml'
actual=$(cd "$root" && find . -not -type d | sed 's|^\./||' | LC_ALL=C sort)
if [ "$actual" = "$expected" ] && [ "$(ls -A "$dest")" = usr ]; then
    echo "ok: installed tree"
else
    fail "installed tree"
    diff <(echo "$expected") <(echo "$actual") || true
fi

[ -x "$root/bin/trelvana" ] || fail "binary is not executable"
binary_version=$("$root/bin/trelvana" --version)
[ "$binary_version" = "trelvana $version" ] || fail "--version says '$binary_version', the project is $version"

# Desktop entry: valid, and naming what the tree holds.
desktop="$root/share/applications/trelvana.desktop"
have desktop-file-validate && quiet "desktop-file-validate" desktop-file-validate "$desktop"
exec_program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
[ -x "$root/bin/$exec_program" ] || fail "desktop Exec= '$exec_program' is not an installed program"
icon=$(sed -n 's/^Icon=//p' "$desktop")
[ -f "$root/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "desktop Icon= '$icon' is not installed"
grep -qx 'Categories=Network;Chat;' "$desktop" || fail "desktop Categories= is not Network;Chat;"
grep -qx 'Terminal=false' "$desktop" || fail "desktop entry opens a terminal"

# AppStream: valid, launching the installed desktop entry, of this version.
# appstreamcli's verdict starts with a glyph that it prints as "?" outside a
# UTF-8 locale (a fresh root has no LANG), so it runs under C.UTF-8, which
# every Debian system has, and the glyph is not part of what is matched. The
# bare verdict "Validation was successful." is the only line allowed: every
# finding, down to pedantic ones, is a line of its own, and a verdict that
# counts findings ("...successful: infos: 1") is no bare verdict. A non-zero
# exit (errors, warnings) fails as well.
metainfo="$root/share/metainfo/org.trelvana.trelvana.metainfo.xml"
have appstreamcli && quiet "appstreamcli validate" \
    bash -c 'set -o pipefail
             export LC_ALL=C.UTF-8
             appstreamcli validate --no-net --pedantic --no-color "$1" |
                 { grep -v -x -E "[^ ]+ Validation was successful\." || true; }' \
         bash "$metainfo"
launchable=$(sed -n 's|.*<launchable type="desktop-id">\(.*\)</launchable>.*|\1|p' "$metainfo")
[ -f "$root/share/applications/$launchable" ] || fail "metainfo launchable '$launchable' is not installed"
grep -q "<release version=\"$version\"" "$metainfo" || fail "metainfo's release is not $version"

# systemd unit: verified against the host's units with the tree as root, its
# man page found in the tree; the binary accepts its command line.
unit="$root/lib/systemd/system/trelvana.service"
if have systemd-analyze && [ -d /usr/lib/systemd/system ]; then
    cp -an /usr/lib/systemd/system/. "$root/lib/systemd/system/"
    MANPATH="$root/share/man" quiet "systemd-analyze verify" \
        systemd-analyze verify --root="$dest" trelvana.service
    # 1.1 on systemd's scale of 0 (locked down) to 10 (exposed); what is left
    # is named in the unit. Any loosening fails here.
    if out=$(systemd-analyze security --offline=yes --threshold=11 "$unit" 2>&1); then
        echo "ok: systemd-analyze security: $(grep -o 'Overall exposure level.*' <<<"$out")"
    else
        fail "systemd-analyze security"
        grep '✗\|Overall' <<<"$out"
    fi
fi
for key in 'Type=notify' 'Restart=on-failure' 'DynamicUser=yes' 'NoNewPrivileges=yes' 'ProtectSystem=strict' \
           'ProtectHome=yes' 'PrivateTmp=yes' 'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' 'CapabilityBoundingSet='; do
    grep -qx "$key" "$unit" || fail "unit lacks $key"
done
grep -q '^LimitNOFILE=[0-9]' "$unit" || fail "unit sets no LimitNOFILE"
# ExecStart with the unit's own Environment= defaults put in, and --help
# added: the binary parses all of it and exits 0, or says why and exits 2.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
default() { sed -n "s/^Environment=.*\\b$1=\\([^ ]*\\).*/\\1/p" "$unit"; }
command_line=${exec_start//'${TRELVANA_PORT}'/$(default TRELVANA_PORT)}
command_line=${command_line//'${TRELVANA_BIND}'/$(default TRELVANA_BIND)}
command_line=${command_line//'$TRELVANA_OPTIONS'/$(default TRELVANA_OPTIONS)}
read -r -a words <<<"$command_line"
[ "${words[0]}" = /usr/bin/trelvana ] || fail "ExecStart runs '${words[0]}'"
"$root/bin/trelvana" "${words[@]:1}" --help >/dev/null || fail "the binary refuses ExecStart's arguments: ${words[*]:1}"
[[ " ${words[*]} " == *" --headless "* ]] || fail "ExecStart does not run headless"

# Manual page: renders without a warning and documents every option --help has.
page="$root/share/man/man1/trelvana.1"
if have man; then
    quiet "man --warnings" sh -c 'MANWIDTH=80 man --warnings -l "$1" >/dev/null' sh "$page"
    rendered=$(MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
    for option in $("$root/bin/trelvana" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
        grep -q -- "$option" <<<"$rendered" || fail "the man page does not document $option"
    done
    grep -q "trelvana $version" <<<"$rendered" || fail "the man page is not of version $version"
fi

tally "installed tree"

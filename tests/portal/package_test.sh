#!/bin/bash
# The agent's Debian package, zembrant-portal: control data, contents, the
# configuration file kept as a conffile, the unit's service settings, the
# manual page, and the packaged executable, which reads the packaged
# configuration.
#
#   package_test.sh BUILD_DIR VERSION
set -euo pipefail
build=$1 version=$2
source "$(dirname "$0")/../packaging/render_man.sh"

for tool in dpkg-deb dpkg cpack; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
    fail "cpack: $(cat "$tmp/cpack.log")"
arch=$(dpkg --print-architecture)
deb=$tmp/out/zembrant-portal_${version}_${arch}.deb
[[ -f $deb ]] || fail "no $(basename "$deb"); cpack wrote: $(ls "$tmp/out")"
[[ -f $tmp/out/zembrant_${version}_${arch}.deb ]] || fail "the tool's package is gone: $(ls "$tmp/out")"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == zembrant-portal ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] || fail "Version is '$(field Version)'"
[[ $(field Depends) == *libsystemd0* && $(field Depends) == *libssl3* ]] || fail "Depends: $(field Depends)"
[[ $(field Recommends) == dbus ]] || fail "Recommends: $(field Recommends)"
[[ $(field Description) == *"serves the"* ]] || fail "Description: $(field Description)"

contents=$(dpkg-deb -c "$deb" | awk '{ print $NF }')
for f in ./usr/sbin/portal ./usr/lib/systemd/system/zembrant-portal.service ./etc/zembrant/portal.toml \
    ./usr/share/man/man8/portal.8.gz; do
    grep -qxF "$f" <<<"$contents" || fail "the package lacks $f"
done
grep -q zembrant <<<"$(dpkg-deb -c "$tmp/out/zembrant_${version}_${arch}.deb")" || fail "empty tool package"
if grep -q portal <<<"$(dpkg-deb -c "$tmp/out/zembrant_${version}_${arch}.deb" | awk '{ print $NF }')"; then
    fail "the tool's package carries agent files"
fi
dpkg-deb -e "$deb" "$tmp/control"
[[ $(cat "$tmp/control/conffiles") == /etc/zembrant/portal.toml ]] || fail "conffiles: $(cat "$tmp/control/conffiles")"

dpkg-deb -x "$deb" "$tmp/root"
unit=$tmp/root/usr/lib/systemd/system/zembrant-portal.service
grep -qx 'ExecStart=/usr/sbin/portal --config /etc/zembrant/portal.toml' "$unit" || fail "ExecStart: $(grep ExecStart "$unit")"
grep -qx 'WantedBy=multi-user.target' "$unit" || fail "no [Install] target"
# Service control and root commands must keep working under the unit.
for setting in ProtectSystem=strict PrivateDevices=yes NoNewPrivileges=yes User= DynamicUser=yes; do
    if grep -q "^$setting" "$unit"; then fail "the unit sets $setting, which breaks commands or service control"; fi
done
if command -v systemd-analyze >/dev/null && [[ -d /run/systemd/system ]]; then
    systemd-analyze verify "$unit" || fail "systemd-analyze rejects the unit"
fi

out=$("$tmp/root/usr/sbin/portal" --version)
[[ $out == "portal $version" ]] || fail "the packaged agent says: $out"
# The packaged configuration is every default, commented out: it parses,
# and the agent then fails only for want of the certificate files.
# (On a machine where an installed agent has its certificate files, the
# packaged agent would start serving instead: that check is left out.)
if [[ -e /etc/zembrant/portal/ca.crt ]]; then
    echo "note: /etc/zembrant/portal/ca.crt exists; the packaged agent is not started"
else
    status=0
    err=$("$tmp/root/usr/sbin/portal" --config "$tmp/root/etc/zembrant/portal.toml" 2>&1) || status=$?
    ((status == 1)) || fail "the agent exited with $status: $err"
    [[ $err == "portal: open /etc/zembrant/portal/ca.crt: no such file or directory" ]] || fail "the agent said: $err"
fi

status=0
page=$(render_man "$tmp/root/usr/share/man/man8/portal.8.gz") || status=$?
if ((status == 0)); then
    for heading in NAME SYNOPSIS DESCRIPTION CALLS OPTIONS CONFIGURATION AUDIT FILES; do
        grep -qx "$heading" <<<"$page" || fail "the manual page has no $heading section"
    done
fi
# --reinstall: with the package installed already, apt would otherwise say
# "is already the newest version" and plan nothing.
if command -v apt-get >/dev/null; then
    simulation=$(apt-get install --simulate --reinstall -q "$deb" 2>&1) || fail "apt-get cannot install the package: $simulation"
    grep -q '^Inst zembrant-portal ' <<<"$simulation" || fail "apt-get would not install zembrant-portal: $simulation"
fi
echo "ok: $(basename "$deb"), Depends: $(field Depends)"

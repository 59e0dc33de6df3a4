#!/usr/bin/env bash
# Installs the build into a scratch folder and checks the layout norreld
# needs there: programs, the window module, settings sample, a web root with
# the status page only, and a unit that names the folder.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
prefix=$dest/opt/station
fail() { echo "FAIL: $*"; exit 1; }

# Staged first: what only the package carries (unit in /lib, man pages,
# settings) must stay out of a plain install, which would put it on this host.
DESTDIR=$dest/stage cmake --install "$build" --prefix /opt/station >/dev/null
[ "$(ls "$dest/stage")" = opt ] || fail "a plain install writes outside its prefix: $(ls "$dest/stage")"
grep -qx "ExecStart=/opt/station/norreld -nogui" "$dest/stage/opt/station/norreld.service" ||
  fail "staged unit names the stage"

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in norreld norrel-send norrel-fec; do
  [ -x "$prefix/$f" ] || fail "$f is not an installed program"
done
for f in norreld.conf.sample README.md LICENSE web/status.htm examples/web/index.htm; do
  [ -f "$prefix/$f" ] || fail "$f missing"
done
[ "$(cd "$prefix/web" && find . | sort | tr '\n' ' ')" = ". ./status.htm " ] ||
  fail "the web root serves more than the status page: $(cd "$prefix/web" && find .)"
[ -x "$prefix/examples/web/cgi-bin/hello.sh" ] || fail "the CGI example lost its mode"
if [ -f "$build/bin/modules/norreld-window.so" ]; then
  [ "$(stat -c %a "$prefix/modules/norreld-window.so")" = 644 ] || fail "window module missing or executable"
fi
[ ! -e "$prefix/norreld.conf" ] || fail "the install wrote live settings"
unit=$prefix/norreld.service
grep -qx "ExecStart=$prefix/norreld -nogui" "$unit" || fail "ExecStart: $(grep ExecStart "$unit")"
grep -qx "WorkingDirectory=$prefix" "$unit" || fail "WorkingDirectory"
# Readiness, watchdog and the sandbox, with the writable folders in this prefix.
while read -r line; do
  grep -qxF "$line" "$unit" || fail "unit lacks: $line"
done <<LINES
Type=notify
WatchdogSec=30
ExecReload=/bin/kill -HUP \$MAINPID
ProtectSystem=strict
ReadWritePaths=-$prefix/log -$prefix/tmp -$prefix/fec -$prefix/downloads
SystemCallFilter=@system-service
ProtectProc=invisible
UMask=0027
PrivateTmp=yes
ProtectHome=yes
NoNewPrivileges=yes
RestrictAddressFamilies=AF_INET AF_UNIX AF_NETLINK
LimitNOFILE=65536
CapabilityBoundingSet=CAP_NET_BIND_SERVICE
LINES
! grep -q "@[A-Z_]*@" "$unit" || fail "unit keeps a placeholder"
if command -v systemd-analyze >/dev/null; then
  out=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "systemd-analyze: $out"
  [ -z "$out" ] || fail "systemd-analyze: $out"
fi
echo OK

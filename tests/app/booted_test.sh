#!/usr/bin/env bash
# norreld as an operator meets it, in a booted Debian 12: a minimal root made
# by debootstrap (cached, with the packages apt fetches for it, below
# /var/cache/norreld-boot), booted with systemd-nspawn in a network namespace
# of the test's own; a second namespace beside it is the sender (veth pair,
# 198.18.9.0/24). Nothing of it is on the host's network.
#
# In the booted system:
#   apt-get install ./norreld_*.deb (the packages it brings and their size are
#   printed), the unit started (READY, STATUS=), systemd-analyze security, a
#   file delivered with its post-command, a server command, the status page
#   and a CGI program, reloads (a change, a broken value, a missing file), the
#   journal's priorities, a watchdog restart after SIGSTOP, node_exporter
#   reading norreld.prom, norreld-window installed beside it, purge; then 0.1
#   (built once from git and cached) keeping the first pass of a carousel, the
#   upgrade to this build, which completes the file on the second pass, and
#   purge.
#
#   tests/app/booted_test.sh BUILD_DIR     (root; exit 77 = skipped)
# NORREL_BOOT_CACHE=DIR puts the cache elsewhere. The unit's watchdog is set
# to 10 s by a drop-in for the SIGSTOP case (30 s as shipped).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }
t0=$(date +%s)
step() { printf '\n== [%3ds] %s\n' $(($(date +%s) - t0)) "$*"; }

build=$(cd "${1:?usage: booted_test.sh BUILD_DIR}" && pwd)
[ "$(id -u)" = 0 ] || skip "needs root (namespaces, debootstrap)"
for c in debootstrap systemd-nspawn nsenter ip cpack dpkg-deb flock; do
  command -v "$c" >/dev/null || skip "$c is not installed"
done
[ -x "$build/bin/norrel-send" ] && [ -f "$build/CPackConfig.cmake" ] || skip "no norreld build in $build"
cache=${NORREL_BOOT_CACHE:-/var/cache/norreld-boot}
suite=bookworm
mirror=http://deb.debian.org/debian
rootfs=$cache/$suite-minbase
# The last commit of the 0.1 layout, for the upgrade.
v01=0ca5704eeead2cfa5d1eae12d15463e7903c8b48
arch=$(dpkg --print-architecture)

work=$(mktemp -d /tmp/norrel-boot-XXXXXX)
box_ns=nrboot_b$$
snd_ns=nrboot_s$$
machine=nrboot$$
nspawn_pid=""
cleanup() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    [ -n "${leader:-}" ] && nsenter -t "$leader" -a systemctl poweroff >/dev/null 2>&1
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$nspawn_pid" 2>/dev/null
  fi
  umount "$work/root" 2>/dev/null
  ip netns del "$box_ns" 2>/dev/null
  ip netns del "$snd_ns" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$cache/archives/partial"
exec 9>"$cache/lock"
flock 9  # one run at a time uses the cache

# ---- the minimal root, once ----
if [ ! -f "$rootfs/.norrel-ok" ]; then
  step "debootstrap --variant=minbase $suite (cached in $rootfs)"
  rm -rf "$rootfs.new"
  debootstrap --variant=minbase --include=systemd-sysv,iproute2 "$suite" "$rootfs.new" "$mirror" \
    >"$work/debootstrap.log" 2>&1 || fail "debootstrap: $(tail -5 "$work/debootstrap.log")"
  touch "$rootfs.new/.norrel-ok"
  rm -rf "$rootfs"
  mv "$rootfs.new" "$rootfs"
fi

# ---- the packages: this build, and 0.1 from git (once) ----
step "packages"
mkdir -p "$work/debs"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
  fail "cpack: $(tail -5 "$work/cpack.log")"
cp "$work"/cpack/*.deb "$work/debs/"
station_deb=$(cd "$work/debs" && ls norreld_*.deb)
window_deb=$(cd "$work/debs" && ls norreld-window_*.deb 2>/dev/null)
version=$(dpkg-deb -f "$work/debs/$station_deb" Version)
old_deb=$cache/norreld_0.1_$arch.deb
if [ ! -f "$old_deb" ] && git -C "$src" cat-file -e "$v01^{commit}" 2>/dev/null; then
  echo "building norreld 0.1 (${v01:0:7}), once"
  mkdir -p "$work/v01"
  git -C "$src" archive "$v01" | tar -x -C "$work/v01"
  if cmake -S "$work/v01" -B "$work/v01/build" -DCMAKE_BUILD_TYPE=Release -DNORREL_TESTS=OFF \
    -DNORREL_BENCH=OFF -DNORREL_QT=OFF >"$work/v01.log" 2>&1 &&
    cmake --build "$work/v01/build" -j "$(nproc)" --target norreld norrel-send norrel-fec \
      norrel_man norrel_changelog >>"$work/v01.log" 2>&1 &&
    (cd "$work/v01/build" && cpack -G DEB >>"$work/v01.log" 2>&1); then
    cp "$work"/v01/build/package/norreld_0.1_*.deb "$old_deb"
  else
    echo "note: 0.1 could not be built: $(tail -3 "$work/v01.log")"
  fi
fi
[ -f "$old_deb" ] && cp "$old_deb" "$work/debs/"
ls -l "$work/debs"

# ---- a run's root: an overlay on the cached one ----
mkdir -p "$work/upper" "$work/overlay-work" "$work/root"
mount -t overlay overlay -o "lowerdir=$rootfs,upperdir=$work/upper,workdir=$work/overlay-work" \
  "$work/root" || fail "no overlay on $rootfs"
binds=(--bind="$cache/archives:/var/cache/apt/archives" --bind-ro="$work/debs:/debs")
# The host name resolves, as the installer's /etc/hosts makes it (the web
# front's set-up asks for it).
echo norreld-box >"$work/root/etc/hostname"
printf '127.0.1.1\tnorreld-box\n' >>"$work/root/etc/hosts"

step "fetching what the packages need into the cache (apt, on the host's network)"
# The root's package lists are debootstrap's: the same versions every run.
fetch() {
  systemd-nspawn -q -D "$work/root" --register=no --keep-unit "${binds[@]}" \
    apt-get install -y -qq --download-only "$@" >>"$work/fetch.log" 2>&1 ||
    echo "note: fetching failed, the cache must do: $(tail -2 "$work/fetch.log")"
}
# As an operator's apt would, recommended packages too; node_exporter without.
fetch "/debs/$station_deb" ${window_deb:+"/debs/$window_deb"}
fetch --no-install-recommends prometheus-node-exporter
echo "$(ls "$cache/archives"/*.deb 2>/dev/null | wc -l) packages in $cache/archives"

# ---- the network: the station's namespace and the sender's ----
ip netns add "$box_ns" && ip netns add "$snd_ns" || skip "ip netns add not possible"
ip -n "$box_ns" link set lo up
ip -n "$snd_ns" link set lo up
ip -n "$box_ns" link add nrbb0 address 00:0c:29:aa:bb:ce type veth peer name nrbs0 netns "$snd_ns"
ip -n "$box_ns" addr add 198.18.9.2/24 dev nrbb0
ip -n "$snd_ns" addr add 198.18.9.1/24 dev nrbs0
ip -n "$box_ns" link set nrbb0 up
ip -n "$snd_ns" link set nrbs0 up
send() {  # command, options and operands
  local cmd=$1
  shift
  ip netns exec "$snd_ns" "$build/bin/norrel-send" "$cmd" --iface 198.18.9.1 "$@" >>"$work/send.log" 2>&1
}

# ---- boot ----
step "boot: systemd-nspawn -b --register=no --keep-unit --network-namespace-path"
systemd-nspawn -q -D "$work/root" -M "$machine" --register=no --keep-unit \
  --network-namespace-path="/run/netns/$box_ns" "${binds[@]}" -b >"$work/console.log" 2>&1 &
nspawn_pid=$!
leader=""
for _ in $(seq 100); do
  for c in $(pgrep -P "$nspawn_pid"); do
    [ "$(cat "/proc/$c/comm" 2>/dev/null)" = systemd ] && leader=$c
  done
  [ -n "$leader" ] && break
  sleep 0.1
done
[ -n "$leader" ] || fail "the container did not start: $(tail -5 "$work/console.log")"
box() { nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
state=""
for _ in $(seq 120); do
  state=$(box systemctl is-system-running 2>/dev/null)
  case $state in running | degraded) break ;; esac
  sleep 0.5
done
echo "system: $state"
[ "$state" = running ] || [ "$state" = degraded ] || fail "boot did not finish: $state"
show() { box systemctl show -p "$1" --value norreld; }
wait_for() {  # seconds, description, command...
  local secs=$1 what=$2
  shift 2
  for _ in $(seq $((secs * 5))); do "$@" && return 0; sleep 0.2; done
  fail "$what (after $secs s)"
}
journal() { box journalctl -u norreld --no-pager -o cat "$@"; }
in_journal() { journal | grep -qF -- "$1"; }
# An HTTP/1.0 GET from inside the container; prints the whole answer.
http_get() {
  box bash -c "exec 3<>/dev/tcp/127.0.0.1/$1 && printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' '$2' >&3 && timeout 5 cat <&3"
}

# ---- the station alone ----
step "apt-get install ./$station_deb on the minimal root"
box apt-get install -y "/debs/$station_deb" >"$work/apt.log" 2>&1 ||
  fail "apt-get install: $(tail -5 "$work/apt.log")"
sed -n '/NEW packages will be installed/,/^[0-9]* upgraded/p; /After this operation/p' "$work/apt.log"
new=$(sed -n 's/^[0-9]* upgraded, \([0-9]*\) newly installed.*/\1/p' "$work/apt.log")
space=$(sed -n 's/^After this operation, \([0-9.,]*\) \([kMG]B\) of additional disk space.*/\1 \2/p' "$work/apt.log")
mb=$(awk -v s="$space" 'BEGIN { split(s, a, " "); gsub(",", "", a[1]); f = a[2] == "kB" ? 1/1000 : a[2] == "GB" ? 1000 : 1; printf "%.1f", a[1] * f }')
echo "figures: $new packages, $mb MB"
[ -n "$new" ] && [ "$new" -le 20 ] || fail "apt brought $new packages (at most 20)"
awk -v m="$mb" 'BEGIN { exit !(m <= 25) }' || fail "apt used $mb MB (at most 25)"
grep -qi 'qt6\|libx11' "$work/apt.log" && fail "the station brought a window system"

step "configure and start"
box sed -i 's/^ListenIP=.*/ListenIP=198.18.9.2/; s/^TrustedSenders=.*/TrustedSenders=198.18.9.1/' \
  /etc/norreld/norreld.conf
box mkdir -p /etc/systemd/system/norreld.service.d
box sh -c 'printf "[Service]\nWatchdogSec=10\n" >/etc/systemd/system/norreld.service.d/10-test-watchdog.conf'
box systemctl daemon-reload
box systemctl start norreld ||
  fail "systemctl start: $(journal | tail -5; box hostname; box getent ahostsv4 "$(box hostname)")"
# Type=notify: start returns once READY=1 came.
[ "$(show ActiveState)/$(show SubState)" = active/running ] || fail "not running: $(show ActiveState)"
wait_for 15 "no STATUS= line" sh -c "[ -n \"\$(nsenter -t $leader -a systemctl show -p StatusText --value norreld)\" ]"
echo "StatusText: $(show StatusText)"
pid1=$(show MainPID)
restarts1=$(show NRestarts)
echo "MainPID $pid1, NRestarts $restarts1, running $(box readlink "/proc/$pid1/exe")"

step "systemd-analyze security norreld"
box systemd-analyze security --no-pager norreld >"$work/security.txt" 2>&1
grep -F '✗' "$work/security.txt"
tail -1 "$work/security.txt"
score=$(sed -n 's/.*Overall exposure level for norreld.service: \([0-9.]*\).*/\1/p' "$work/security.txt")
awk -v s="$score" 'BEGIN { exit !(s != "" && s <= 2.0) }' || fail "exposure $score (at most 2.0)"

step "a file from the sender's namespace, with its post-command; a server command"
head -c 300000 /dev/urandom >"$work/sample.bin"
send file --announce --group 239.0.5.1 --port 9100 --fdir news/ \
  --postcmd "echo >/var/lib/norreld/post.txt" "$work/sample.bin" || fail "norrel-send: $(tail -3 "$work/send.log")"
wait_for 30 "sample.bin not delivered" box test -f /var/lib/norreld/downloads/news/sample.bin
[ "$(box sha256sum /var/lib/norreld/downloads/news/sample.bin | cut -d' ' -f1)" = "$(sha256sum "$work/sample.bin" | cut -d' ' -f1)" ] ||
  fail "delivered bytes differ"
echo "delivered: $(box ls -l /var/lib/norreld/downloads/news/sample.bin)"
wait_for 10 "the post-command did not run" box test -s /var/lib/norreld/post.txt
echo "post-command saw: $(box cat /var/lib/norreld/post.txt)"
box grep -q -- "-f /var/lib/norreld/downloads/news/sample.bin" /var/lib/norreld/post.txt || fail "post-command arguments"
send command "touch /var/lib/norreld/command-ran" || fail "norrel-send command"
wait_for 10 "the server command did not run" box test -e /var/lib/norreld/command-ran

step "the status page, and a CGI program of the operator's"
http_get 80 /status.htm | head -1 | grep -q " 200 " || fail "status page: $(http_get 80 /status.htm | head -3)"
http_get 80 /cgi-bin/hello.sh | head -1 | grep -q " 404 " || fail "a CGI program is served as shipped"
box sh -c 'rm /var/lib/norreld/web && mkdir /var/lib/norreld/web &&
  cp /usr/share/norreld/web/status.htm /var/lib/norreld/web/ &&
  cp -r /usr/share/doc/norreld/examples/web/cgi-bin /var/lib/norreld/web/'
cgi=$(http_get 80 /cgi-bin/hello.sh)
echo "$cgi" | head -1
echo "$cgi" | head -1 | grep -q " 200 " || fail "CGI in the sandbox: $cgi"

step "reload"
box sed -i 's/^MinFreeMB=.*/MinFreeMB=1024/' /etc/norreld/norreld.conf
box systemctl reload norreld || fail "systemctl reload"
wait_for 10 "no reload line" in_journal "MinFreeMB changed from 512 to 1024 (reload_settings)"
box sed -i 's/^MinFreeMB=.*/MinFreeMB=lots/' /etc/norreld/norreld.conf
box systemctl reload norreld
wait_for 10 "no line for a broken value" in_journal "MinFreeMB=lots is not a number: 1024 kept (reload_settings)"
box mv /etc/norreld/norreld.conf /etc/norreld/norreld.conf.away
box systemctl reload norreld
wait_for 10 "no line for a missing file" in_journal "is missing: running values kept (reload_settings)"
box mv /etc/norreld/norreld.conf.away /etc/norreld/norreld.conf
box sed -i 's/^MinFreeMB=.*/MinFreeMB=1024/' /etc/norreld/norreld.conf
[ "$(show MainPID)" = "$pid1" ] && [ "$(show ActiveState)" = active ] || fail "a reload ended the station"
journal | grep -F "(reload_settings)"

step "the journal's priorities"
journal -p warning >"$work/warnings.txt"
cat "$work/warnings.txt"
grep -qF "MinFreeMB=lots is not a number" "$work/warnings.txt" || fail "-p warning lacks the warning"
grep -qF "running values kept" "$work/warnings.txt" || fail "-p warning lacks the error"
! grep -qF "changed from 512 to 1024" "$work/warnings.txt" || fail "-p warning shows information lines"
! grep -qF "norreld started" "$work/warnings.txt" || fail "-p warning shows debug lines"
journal -p info | grep -qF "MinFreeMB changed from 512 to 1024" || fail "-p info lacks the information line"
journal -p err | grep -qF "running values kept" || fail "-p err lacks the error"
journal -p debug | grep -qF "norreld started" || fail "the debug lines are missing"
echo "day log beside it: $(box ls /var/log/norreld/)"
box grep -qF "]: MinFreeMB changed from 512 to 1024 (reload_settings)" /var/log/norreld/norreld_"$(( ($(date +%s) / 86400 + 4) % 7 ))".log ||
  fail "the day log lacks the reload line"

step "node_exporter reads norreld.prom"
box apt-get install -y --no-install-recommends prometheus-node-exporter >"$work/apt-ne.log" 2>&1 ||
  fail "prometheus-node-exporter: $(tail -3 "$work/apt-ne.log")"
box ln -sf /var/log/norreld/norreld.prom /var/lib/prometheus/node-exporter/norreld.prom
box systemctl start prometheus-node-exporter
scrape() { http_get 9100 /metrics | grep -q '^norreld_build_info{'; }
wait_for 30 "node_exporter shows no norreld_ series" scrape
http_get 9100 /metrics | grep -E '^norreld_(build_info|files_total|control_messages_total)' | head -5

step "watchdog: SIGSTOP"
box kill -STOP "$pid1"
wait_for 40 "no restart after SIGSTOP" sh -c "[ \"\$(nsenter -t $leader -a systemctl show -p NRestarts --value norreld)\" -gt $restarts1 ]"
wait_for 20 "not running again" sh -c "[ \"\$(nsenter -t $leader -a systemctl show -p SubState --value norreld)\" = running ]"
pid2=$(show MainPID)
[ "$pid2" != "$pid1" ] || fail "the same process"
box journalctl -u norreld --no-pager -o cat | grep -E 'Watchdog timeout|Scheduled restart' | tail -3
echo "MainPID $pid1 -> $pid2, NRestarts $(show NRestarts)"

if [ -n "$window_deb" ]; then
  step "apt-get install ./$window_deb beside it"
  box apt-get install -y "/debs/$window_deb" >"$work/apt-win.log" 2>&1 ||
    fail "apt-get install window: $(tail -5 "$work/apt-win.log")"
  grep -E '^[0-9]* upgraded|^After this operation' "$work/apt-win.log"
  box test -f /usr/lib/norreld/modules/norreld-window.so || fail "no window module"
  box systemctl restart norreld || fail "restart with the window installed"
  [ "$(show SubState)" = running ] || fail "not running with the window installed"
fi

step "purge"
box apt-get purge -y norreld ${window_deb:+norreld-window} >"$work/purge.log" 2>&1 || fail "purge: $(tail -3 "$work/purge.log")"
for p in /var/lib/norreld /var/log/norreld /var/cache/norreld /etc/norreld /usr/lib/norreld \
  /etc/sysctl.d/60-norreld.conf /etc/systemd/system/multi-user.target.wants/norreld.service; do
  box test -e "$p" && fail "purge left $p"
done
box getent passwd norreld >/dev/null || fail "purge removed the user"
echo "nothing left; the user norreld stays"

# ---- from 0.1 ----
if [ ! -f "$work/debs/norreld_0.1_$arch.deb" ]; then
  echo "note: no 0.1 package, the upgrade is not run"
else
  step "0.1 below /opt/norreld keeps the first pass of a carousel"
  box apt-get install -y "/debs/norreld_0.1_$arch.deb" >"$work/apt-01.log" 2>&1 ||
    fail "0.1: $(tail -3 "$work/apt-01.log")"
  box sed -i 's/^ListenIP=.*/ListenIP=198.18.9.2/; s/^TrustedSenders=.*/TrustedSenders=198.18.9.1/' \
    /opt/norreld/norreld.conf
  box systemctl start norreld || fail "0.1 did not start"
  head -c 50000 /dev/urandom >"$work/kept.bin"
  kept=(file --announce --group 239.0.5.2 --port 9102 --save-mode 3 --fdir road/)
  send "${kept[@]}" --drop 0-5 --rcv-flags 1 "$work/kept.bin" || fail "pass 1"
  wait_for 40 "pass 1 was not kept" box test -f /opt/norreld/tmp/norrel_2_3.NORREL.NAK
  echo "0.1 keeps: $(box ls /opt/norreld/tmp)"
  box sh -c 'echo old >/opt/norreld/downloads/before.txt; chown norreld:norreld /opt/norreld/downloads/before.txt'

  step "upgrade to $version"
  box apt-get install -y "/debs/$station_deb" >"$work/apt-up.log" 2>&1 ||
    fail "upgrade: $(tail -5 "$work/apt-up.log")"
  grep -F "norreld:" "$work/apt-up.log"
  wait_for 15 "not running after the upgrade" sh -c "[ \"\$(nsenter -t $leader -a systemctl show -p SubState --value norreld)\" = running ]"
  pid=$(show MainPID)
  [ "$(box readlink "/proc/$pid/exe")" = /usr/lib/norreld/norreld ] || fail "runs $(box readlink "/proc/$pid/exe")"
  box grep -qx "ListenIP=198.18.9.2" /etc/norreld/norreld.conf || fail "ListenIP not carried over"
  box grep -qx "TrustedSenders=198.18.9.1" /etc/norreld/norreld.conf || fail "TrustedSenders not carried over"
  box test -f /var/lib/norreld/tmp/norrel_2_3.NORREL.SEQ || fail "the kept file did not move"
  [ "$(box cat /opt/norreld/downloads/before.txt)" = old ] || fail "deliveries of 0.1 lost"
  echo "kept: $(box ls /var/lib/norreld/tmp); /opt/norreld: $(box ls -l /opt/norreld | tail -n +2 | tr '\n' ';')"

  step "the second pass completes the kept file"
  send "${kept[@]}" --drop 6- --rcv-flags 3 "$work/kept.bin" || fail "pass 2"
  wait_for 40 "kept.bin not completed" box test -f /var/lib/norreld/downloads/road/kept.bin
  [ "$(box sha256sum /var/lib/norreld/downloads/road/kept.bin | cut -d' ' -f1)" = "$(sha256sum "$work/kept.bin" | cut -d' ' -f1)" ] ||
    fail "the completed file differs"
  journal | grep -F "kept.bin" | tail -2

  step "purge"
  box apt-get purge -y norreld >"$work/purge.log" 2>&1 || fail "purge: $(tail -3 "$work/purge.log")"
  for p in /opt/norreld /var/lib/norreld /etc/norreld; do
    box test -e "$p" && fail "purge left $p"
  done
fi

step "done in $(($(date +%s) - t0)) s"
echo PASS

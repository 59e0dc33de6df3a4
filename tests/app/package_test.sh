#!/usr/bin/env bash
# The two Debian packages through install, the window under a virtual X
# server, upgrade (the same version rebuilt with changed settings), remove and
# purge; the carry-over from the 0.1 layout (a stand-in 0.1 package with the
# settings file and folders below /opt/norreld); and scripts/install.sh from a
# build. All in a scratch root: a private mount namespace in which /etc, /opt,
# /usr and /var are overlays on tmpfs, /run is empty (no systemd to talk to)
# and net.core.rmem_max is a scratch file. Nothing reaches the host. The
# station itself runs only in a network namespace of the test's own.
# Usage: package_test.sh BUILD_DIR. Exit 77 = skipped.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

if [ "${1:-}" != --inside ]; then
  build=$(cd "$1" && pwd)
  [ "$(id -u)" = 0 ] || skip "the scratch root needs root (mount namespace)"
  for c in cpack dpkg dpkg-deb unshare adduser deb-systemd-helper sysctl ip; do
    command -v "$c" >/dev/null || skip "$c is not installed"
  done
  [ -f "$build/CPackConfig.cmake" ] || skip "no CPack configuration in $build"
  command -v scdoc >/dev/null || skip "scdoc is not installed (the package's man pages)"
  [ -x "$build/bin/norreld" ] || skip "norreld is not built"
  work=$(mktemp -d /tmp/norrel-package-XXXXXX)
  trap 'rm -rf "$work"' EXIT

  # The packages, and the same version again with changed settings.
  cmake --build "$build" --target norrel_man norrel_changelog >/dev/null
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/v1" >"$work/cpack1.log" 2>&1 ||
    fail "cpack: $(tail -5 "$work/cpack1.log")"
  cat >"$work/change_settings.cmake" <<'EOF'
file(GLOB_RECURSE staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/etc/norreld/norreld.conf")
foreach(f ${staged})
  file(APPEND "${f}" "; rebuilt settings\n")
endforeach()
EOF
  cat >"$work/v2.cmake" <<EOF
include("$build/CPackConfig.cmake")
set(CPACK_PRE_BUILD_SCRIPTS "$work/change_settings.cmake")
EOF
  cpack -G DEB --config "$work/v2.cmake" -B "$work/v2" >"$work/cpack2.log" 2>&1 ||
    fail "cpack (rebuilt): $(tail -5 "$work/cpack2.log")"
  st1=$(ls "$work"/v1/norreld_*.deb) && st2=$(ls "$work"/v2/norreld_*.deb)
  win1=$(ls "$work"/v1/norreld-window_*.deb 2>/dev/null || true)
  win2=$(ls "$work"/v2/norreld-window_*.deb 2>/dev/null || true)
  dpkg-deb --fsys-tarfile "$st2" | tar -xO ./etc/norreld/norreld.conf | grep -q "rebuilt settings" ||
    fail "the rebuilt package kept the old settings"
  # The station's dependencies hold no window system.
  deps=$(dpkg-deb -f "$st1" Depends)
  ! grep -qiE 'qt|x11|xcb|gl' <<<"$deps" || fail "norreld depends on a window system: $deps"
  if [ -n "$win1" ]; then
    dpkg-deb -f "$win1" Depends | grep -q "norreld (= $(dpkg-deb -f "$st1" Version))" ||
      fail "norreld-window: $(dpkg-deb -f "$win1" Depends)"
  fi

  # A stand-in for 0.1: its settings file as a conffile and a program below
  # /opt/norreld, and a postinst that makes the user and folders as 0.1 did.
  old=$work/v01/root
  mkdir -p "$old/DEBIAN" "$old/opt/norreld"
  cp "$here/../../packaging/norreld.conf.sample" "$old/opt/norreld/norreld.conf"
  printf '#!/bin/sh\nexit 0\n' >"$old/opt/norreld/norreld"
  chmod 0755 "$old/opt/norreld/norreld"
  echo /opt/norreld/norreld.conf >"$old/DEBIAN/conffiles"
  cat >"$old/DEBIAN/control" <<EOF
Package: norreld
Version: 0.1
Architecture: $(dpkg --print-architecture)
Maintainer: test <test@example.org>
Description: stand-in for norreld 0.1
EOF
  cat >"$old/DEBIAN/postinst" <<'EOF'
#!/bin/sh
set -e
getent passwd norreld >/dev/null || adduser --quiet --system --group --home /opt/norreld --no-create-home norreld
usermod -d /opt/norreld norreld
for d in log tmp fec downloads; do install -d -o norreld -g norreld -m 0750 /opt/norreld/$d; done
EOF
  chmod 0755 "$old/DEBIAN/postinst"
  dpkg-deb --root-owner-group -b "$old" "$work/v01/norreld_0.1.deb" >/dev/null

  if command -v lintian >/dev/null; then
    lintian -I --pedantic "$work"/v1/*.deb >"$work/lintian.txt" 2>&1 || true
    { grep -v "root privileges" "$work/lintian.txt" || true; } | sed 's/^/lintian: /'
    ! grep -q "^E: " "$work/lintian.txt" || fail "lintian reports errors"
  fi

  host_before=$(ls -d /opt/norreld /etc/norreld /var/lib/norreld /etc/sysctl.d/60-norreld.conf 2>/dev/null || true)
  rmem_before=$(cat /proc/sys/net/core/rmem_max)
  unshare --mount --propagation private "$0" --inside "$work" "$st1" "$st2" "$build" \
    "${win1:-none}" "${win2:-none}" "$work/v01/norreld_0.1.deb" || exit $?
  # The host is as it was.
  [ "$(ls -d /opt/norreld /etc/norreld /var/lib/norreld /etc/sysctl.d/60-norreld.conf 2>/dev/null || true)" = "$host_before" ] ||
    fail "the host changed"
  [ "$(cat /proc/sys/net/core/rmem_max)" = "$rmem_before" ] || fail "the host's rmem_max changed"
  echo OK
  exit 0
fi

# ---- inside the private mount namespace ----
work=$2 st1=$3 st2=$4 build=$5 win1=$6 win2=$7 v01=$8
scratch=$work/root
mkdir -p "$scratch"
mount -t tmpfs norrel-scratch "$scratch"
for d in etc opt usr var; do
  mkdir -p "$scratch/$d.up" "$scratch/$d.work"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$scratch/$d.up,workdir=$scratch/$d.work" "/$d" ||
    skip "no overlay file system over /$d"
done
# A split /lib (no merged /usr) gets its own overlay.
if [ ! -L /lib ]; then
  mkdir -p "$scratch/lib.up" "$scratch/lib.work"
  mount -t overlay overlay -o "lowerdir=/lib,upperdir=$scratch/lib.up,workdir=$scratch/lib.work" /lib
fi
# /tmp keeps the host's X socket for the window; /run is the scratch one's.
mount -t tmpfs norrel-run /run
mkdir -p /run/netns
rmem=$scratch/rmem_max
echo 212992 >"$rmem"
mount --bind "$rmem" /proc/sys/net/core/rmem_max
# Never go on unless every write lands in the scratch root.
touch /etc/.norrel-scratch /var/.norrel-scratch /usr/.norrel-scratch /opt/.norrel-scratch
for d in etc opt usr var; do
  [ -e "$scratch/$d.up/.norrel-scratch" ] || fail "/$d is not the scratch overlay"
done
[ "$(cat /proc/sys/net/core/rmem_max)" = 212992 ] || fail "rmem_max is not the scratch file"

conf=/etc/norreld/norreld.conf
state=/var/lib/norreld
unit=/lib/systemd/system/norreld.service
wants=/etc/systemd/system/multi-user.target.wants/norreld.service
dropin=/etc/sysctl.d/60-norreld.conf
dpkg_i() { dpkg --force-confdef --force-confold -i "$@" >"$work/dpkg.log" 2>&1 || fail "dpkg -i: $(cat "$work/dpkg.log")"; }
owner() { stat -c '%U:%G %a' "$1"; }
rmem_in_dropin() { sed -n 's/^net\.core\.rmem_max = //p' "$dropin"; }
ns=nrpkg_$$
pids=()
cleanup_inside() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
}
trap cleanup_inside EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" link add nrk0 address 00:0c:29:aa:bb:cd type veth peer name nrk1
ip -n "$ns" addr add 198.18.7.5/24 dev nrk0
ip -n "$ns" link set nrk0 up
ip -n "$ns" link set nrk1 up
# Runs the installed station in the namespace: $1 seconds, then SIGTERM;
# the rest is its environment and switches.
run_station() {
  secs=$1
  shift
  (cd "$state" && exec ip netns exec "$ns" env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
    "$@" >"$work/out.txt" 2>"$work/err.txt") &
  pid=$!
  pids+=("$pid")
  sleep "$secs"
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  wait "$pid"
}
day_log() { cat /var/log/norreld/norreld_*.log 2>/dev/null; }

getent passwd norreld >/dev/null && skip "this system already has a user norreld"
dpkg-query -W norreld >/dev/null 2>&1 && skip "norreld is installed on this system"

# -- first install: the station alone --
dpkg_i "$st1"
[ "$(dpkg-query -W -f='${Status}' norreld)" = "install ok installed" ] || fail "not installed"
getent passwd norreld | grep -q ":$state:/usr/sbin/nologin$" || fail "user: $(getent passwd norreld)"
for d in "$state" "$state/tmp" "$state/downloads" /var/cache/norreld; do
  [ "$(owner "$d")" = "norreld:norreld 750" ] || fail "$d: $(owner "$d")"
done
[ "$(owner /var/log/norreld)" = "norreld:norreld 755" ] || fail "log folder: $(owner /var/log/norreld)"
[ "$(readlink "$state/web")" = /usr/share/norreld/web ] || fail "web root: $(ls -l "$state/web")"
[ "$(cd "$state/web/" && find . | sort | tr '\n' ' ')" = ". ./status.htm " ] ||
  fail "the web root serves more than the status page: $(cd "$state/web/" && find .)"
[ -x /usr/share/doc/norreld/examples/web/cgi-bin/hello.sh ] || fail "no CGI example"
for f in /usr/sbin/norreld /usr/bin/norrel-send /usr/bin/norrel-fec; do
  [ -x "$f" ] || fail "$f is not executable"
done
[ "$(readlink /usr/lib/norreld/norreld.conf)" = "$conf" ] || fail "no settings link beside the program"
dpkg-query -W -f='${Conffiles}' norreld | grep -q " $conf " || fail "$conf is no conffile"
grep -qx "ExecStart=/usr/sbin/norreld -nogui" "$unit" || fail "unit: $(grep ExecStart "$unit")"
grep -qx "WorkingDirectory=$state" "$unit" || fail "unit: $(grep WorkingDirectory "$unit")"
grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$unit" || fail "unit has no ExecReload"
grep -qx "Type=notify" "$unit" || fail "unit is not Type=notify"
[ "$(readlink "$wants")" = "$unit" ] || fail "unit not enabled: $(ls -l "$wants" 2>&1)"
if command -v systemd-analyze >/dev/null; then
  out=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze: $out"
fi
for m in man8/norreld.8 man1/norrel-send.1 man1/norrel-fec.1; do
  f=/usr/share/man/$m.gz
  gzip -t "$f" 2>/dev/null || fail "$f missing or not gzip"
  zcat "$f" | grep -q '^\.SH "*NAME' || fail "$f is no man page"
done
[ "$(rmem_in_dropin)" = 33554432 ] || fail "drop-in: $(cat "$dropin")"
[ "$(cat "$rmem")" = 33554432 ] || fail "drop-in not applied: rmem_max $(cat "$rmem")"
version=$(dpkg-query -W -f='${Version}' norreld)
[ "$(/usr/sbin/norreld --version)" = "norreld $version" ] || fail "--version: $(/usr/sbin/norreld --version)"
/usr/sbin/norreld --help | grep -qF "/usr/lib/norreld/norreld.conf ($conf)" ||
  fail "--help names no settings file: $(/usr/sbin/norreld --help | head -5)"

# The operator sets the station up; it starts from the packaged settings
# (found through the link) and runs headless without the window.
sed -i 's/^ListenIP=.*/ListenIP=198.18.7.5/; s/^WebServerActivate=.*/WebServerActivate=0/' "$conf"
run_station 1.5 /usr/sbin/norreld || fail "the installed station ended with $?: $(cat "$work/err.txt")"
for line in "home directory is $state/downloads/" "Temp directory is $state/tmp/" \
  "Fec directory is /var/cache/norreld/" "norreld stopped "; do
  day_log | grep -qF "]: $line" || fail "the station's log lacks '$line': $(day_log | tail -5)"
done
grep -qF "norreld: no display, running headless" "$work/err.txt" || fail "headless: $(cat "$work/err.txt")"
echo data >"$state/downloads/file.bin"

# -- the window, when both are installed --
if [ "$win1" != none ]; then
  dpkg_i "$win1"
  [ "$(stat -c %a /usr/lib/norreld/modules/norreld-window.so)" = 644 ] || fail "window module"
  if [ -n "${TSAN_OPTIONS:-}" ]; then
    # The window system's own threads race in ThreadSanitizer's eyes (it is
    # not instrumented); the dialog logic has its threaded tests.
    echo "note: ThreadSanitizer build, the installed window is not shown"
  elif command -v Xvfb >/dev/null && command -v xdotool >/dev/null; then
    disp=$((70 + $$ % 20))
    Xvfb ":$disp" -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
    pids+=($!)
    for _ in $(seq 50); do [ -S "/tmp/.X11-unix/X$disp" ] && break; sleep 0.1; done
    # In sanitizer builds LeakSanitizer's stop-the-world at exit can crash on
    # the thread-local storage of the window system's threads: no leak check
    # for the window.
    (cd "$state" && exec ip netns exec "$ns" env DISPLAY="unix/:$disp" XDG_RUNTIME_DIR="$work" \
      ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0"} \
      /usr/sbin/norreld >"$work/out.txt" 2>"$work/err.txt") &
    wpid=$!
    pids+=("$wpid")
    w=""
    for _ in $(seq 100); do
      w=$(DISPLAY=":$disp" xdotool search --onlyvisible --name '^Tollivar 4.0 CASPIA$' 2>/dev/null | head -1 || true)
      [ -n "$w" ] && break
      sleep 0.1
    done
    [ -n "$w" ] || fail "the installed window never showed: $(cat "$work/err.txt")"
    sleep 1
    kill -0 "$wpid" 2>/dev/null || fail "the window ended by itself: $(cat "$work/err.txt")"
    # A click on Exit (template units 7,122 38x14 of 194x143).
    eval "$(DISPLAY=":$disp" xdotool getwindowgeometry --shell "$w")"
    DISPLAY=":$disp" xdotool mousemove --window "$w" $((WIDTH * 26 / 194)) $((HEIGHT * 129 / 143)) click 1
    for _ in $(seq 100); do kill -0 "$wpid" 2>/dev/null || break; sleep 0.1; done
    wait "$wpid" || fail "the window's Exit ended norreld with $?: $(tail -20 "$work/err.txt")"
  else
    echo "note: no Xvfb or xdotool, the installed window is not shown"
  fi
fi

# -- upgrade: the same version rebuilt with changed settings --
sed -i 's/^net\.core\.rmem_max = .*/net.core.rmem_max = 50000000/' "$dropin"
if [ "$win2" != none ]; then dpkg_i "$st2" "$win2"; else dpkg_i "$st2"; fi
grep -qx "ListenIP=198.18.7.5" "$conf" || fail "upgrade lost the operator's settings"
grep -q "rebuilt settings" "$conf.dpkg-dist" || fail "no $conf.dpkg-dist beside it"
[ -f "$state/downloads/file.bin" ] && day_log | grep -q "norreld stopped" || fail "upgrade lost files"
[ "$(rmem_in_dropin)" = 50000000 ] || fail "upgrade rewrote the operator's drop-in"
[ "$(readlink "$wants")" = "$unit" ] || fail "unit no longer enabled"

# -- remove: programs go, settings, folders and drop-in stay --
dpkg -r norreld-window norreld >"$work/dpkg.log" 2>&1 || fail "dpkg -r: $(cat "$work/dpkg.log")"
[ ! -e /usr/lib/norreld/norreld ] && [ ! -e "$unit" ] && [ ! -e /usr/sbin/norreld ] ||
  fail "remove left the programs"
[ -f "$conf" ] && [ -f "$state/downloads/file.bin" ] && [ -f "$dropin" ] ||
  fail "remove took what only purge may take"

# -- purge --
dpkg -P norreld >"$work/dpkg.log" 2>&1 || fail "dpkg -P: $(cat "$work/dpkg.log")"
for p in "$state" /var/log/norreld /var/cache/norreld /etc/norreld /usr/lib/norreld "$dropin" "$wants"; do
  [ ! -e "$p" ] || fail "purge left $p"
done
getent passwd norreld >/dev/null || fail "purge removed the system user"

# -- receive buffers: a larger running limit is kept; one that cannot be
#    raised is said --
echo 67108864 >"$rmem"
dpkg_i "$st1"
[ "$(rmem_in_dropin)" = 67108864 ] || fail "drop-in lowers the running limit: $(cat "$dropin")"
[ "$(cat "$rmem")" = 67108864 ] || fail "rmem_max changed to $(cat "$rmem")"
dpkg -P norreld >"$work/dpkg.log" 2>&1 || fail "dpkg -P: $(cat "$work/dpkg.log")"
echo 212992 >"$rmem"
mount -o remount,bind,ro /proc/sys/net/core/rmem_max
dpkg_i "$st1"
grep -qF "norreld: net.core.rmem_max is 212992, not 33554432: $dropin did not apply" "$work/dpkg.log" ||
  fail "a limit that could not be raised was not said: $(cat "$work/dpkg.log")"
mount -o remount,bind,rw /proc/sys/net/core/rmem_max
dpkg -P norreld >"$work/dpkg.log" 2>&1 || fail "dpkg -P: $(cat "$work/dpkg.log")"

# -- from the 0.1 layout: the operator's settings, kept files and deliveries --
dpkg_i "$v01"
o=/opt/norreld
sed -i 's/^ListenIP=.*/ListenIP=198.18.7.5/; s/^TrustedSenders=.*/TrustedSenders=198.18.7.1/;
        s/^MaxWorkers=.*/MaxWorkers=64/; s|^RootDir=.*|RootDir=%EXEPATH%abs|;
        s/^WebServerActivate=.*/WebServerActivate=0/' "$o/norreld.conf"
printf 'kept' >"$o/tmp/norrel_5_3.NORREL"
printf 'seq' >"$o/tmp/norrel_5_3.NORREL.SEQ"
mkdir -p "$o/downloads/news" && echo news >"$o/downloads/news/a.txt"
echo "<14>old line" >"$o/log/norreld_1.log"
chown -R norreld:norreld "$o/tmp" "$o/downloads" "$o/log"
dpkg_i "$st1"
grep -qF "the settings of $o/norreld.conf are now in $conf" "$work/dpkg.log" || fail "no carry-over: $(cat "$work/dpkg.log")"
for kv in ListenIP=198.18.7.5 TrustedSenders=198.18.7.1 MaxWorkers=64 "RootDir=$o/abs" \
  "HomeDir=$state/downloads/" "TempDir=$state/tmp/" LogDir=/var/log/norreld/ FecDir=/var/cache/norreld/; do
  grep -qix "$kv" "$conf" || fail "settings after the carry-over lack $kv: $(grep -v '^;' "$conf")"
done
[ "$(grep -ci '^ListenIP=' "$conf")" = 1 ] || fail "ListenIP twice in $conf"
[ "$(cat "$state/tmp/norrel_5_3.NORREL")" = kept ] && [ -f "$state/tmp/norrel_5_3.NORREL.SEQ" ] ||
  fail "the kept file did not move: $(ls -la "$state/tmp" "$o/tmp" 2>&1)"
[ "$(cat "$o/downloads/news/a.txt")" = news ] && [ -f "$state/downloads/news/a.txt" ] ||
  fail "deliveries: $(ls -la "$o" "$state/downloads" 2>&1)"
[ -f /var/log/norreld/norreld_1.log ] || fail "the log did not move"
[ -f "$o/norreld.conf.dpkg-bak" ] && [ ! -e "$o/norreld.conf" ] || fail "the old settings: $(ls -la "$o")"
getent passwd norreld | grep -q ":$state:" || fail "the user's home: $(getent passwd norreld)"
# The station starts on the carried-over settings and leaves the kept file
# for the next pass.
run_station 1.5 /usr/sbin/norreld -nogui || fail "the station ended with $?: $(cat "$work/err.txt")"
day_log | grep -qF "]: Root directory is $o/abs/" || fail "carried-over RootDir not used: $(day_log | tail -5)"
[ -f "$state/tmp/norrel_5_3.NORREL" ] || fail "the kept file is gone after the start"
dpkg -P norreld >"$work/dpkg.log" 2>&1 || fail "dpkg -P: $(cat "$work/dpkg.log")"
[ ! -e "$o" ] || fail "purge left $(find "$o" | head -5)"

# As shipped, the 0.1 settings leave nothing to carry over.
dpkg_i "$v01"
dpkg_i "$st1"
cmp -s "$conf" <(dpkg-deb --fsys-tarfile "$st1" | tar -xO ./etc/norreld/norreld.conf) ||
  fail "untouched 0.1 settings changed the shipped ones: $(diff "$conf" <(dpkg-deb --fsys-tarfile "$st1" | tar -xO ./etc/norreld/norreld.conf))"
[ ! -e "$o/norreld.conf" ] && [ ! -e "$o/norreld.conf.dpkg-bak" ] || fail "the old settings stayed: $(ls -la "$o")"
dpkg -P norreld >"$work/dpkg.log" 2>&1 || fail "dpkg -P: $(cat "$work/dpkg.log")"

# -- scripts/install.sh from the same build, into a folder of its own --
echo 212992 >"$rmem"
NORREL_BUILD_DIR=$build "$here/../../scripts/install.sh" /opt/station >"$work/install.log" 2>&1 ||
  fail "install.sh: $(cat "$work/install.log")"
for d in log tmp fec downloads; do
  [ "$(owner "/opt/station/$d")" = "norreld:norreld 750" ] || fail "install.sh $d: $(owner "/opt/station/$d")"
done
cmp -s /opt/station/norreld.conf /opt/station/norreld.conf.sample || fail "install.sh: no settings"
grep -qx "ExecStart=/opt/station/norreld -nogui" /opt/station/norreld.service || fail "install.sh: unit"
[ "$(rmem_in_dropin)" = 33554432 ] && [ "$(cat "$rmem")" = 33554432 ] ||
  fail "install.sh: rmem_max $(cat "$rmem"), drop-in $(cat "$dropin" 2>&1)"
exit 0

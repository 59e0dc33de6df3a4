#!/usr/bin/env bash
# The Debian package through install, upgrade (the same version rebuilt with
# a changed sample), remove and purge, and scripts/install.sh from a build,
# in a scratch root: a private mount namespace in which /etc, /opt, /usr and
# /var are overlays on tmpfs, /run is empty (no systemd to talk to) and
# net.core.rmem_max is a scratch file. Nothing reaches the host.
# Usage: package_test.sh BUILD_DIR. Exit 77 = skipped.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

if [ "${1:-}" != --inside ]; then
  build=$(cd "$1" && pwd)
  [ "$(id -u)" = 0 ] || skip "the scratch root needs root (mount namespace)"
  for c in cpack dpkg dpkg-deb unshare adduser deb-systemd-helper sysctl; do
    command -v "$c" >/dev/null || skip "$c is not installed"
  done
  [ -f "$build/CPackConfig.cmake" ] || skip "no CPack configuration in $build"
  command -v scdoc >/dev/null || skip "scdoc is not installed (the package's man pages)"
  [ -x "$build/bin/norreld" ] || skip "norreld is not built"
  work=$(mktemp -d /tmp/norrel-package-XXXXXX)
  trap 'rm -rf "$work"' EXIT

  # The first package, and the same version again with a changed sample.
  cmake --build "$build" --target norrel_man norrel_changelog >/dev/null
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/v1" >"$work/cpack1.log" 2>&1 ||
    fail "cpack: $(tail -5 "$work/cpack1.log")"
  cat >"$work/change_sample.cmake" <<'EOF'
file(GLOB_RECURSE staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/norreld.conf*")
foreach(f ${staged})
  file(APPEND "${f}" "; rebuilt sample\n")
endforeach()
EOF
  cat >"$work/v2.cmake" <<EOF
include("$build/CPackConfig.cmake")
set(CPACK_PRE_BUILD_SCRIPTS "$work/change_sample.cmake")
EOF
  cpack -G DEB --config "$work/v2.cmake" -B "$work/v2" >"$work/cpack2.log" 2>&1 ||
    fail "cpack (rebuilt): $(tail -5 "$work/cpack2.log")"
  v1=$(ls "$work"/v1/norreld_*.deb) && v2=$(ls "$work"/v2/norreld_*.deb)
  dpkg-deb --fsys-tarfile "$v2" | tar -xO ./opt/norreld/norreld.conf.sample | grep -q "rebuilt sample" ||
    fail "the rebuilt package kept the old sample"

  if command -v lintian >/dev/null; then
    lintian "$v1" >"$work/lintian.txt" 2>&1 || true
    { grep -v "root privileges" "$work/lintian.txt" || true; } | sed 's/^/lintian: /'
    ! grep -q "^E: " "$work/lintian.txt" || fail "lintian reports errors"
  fi

  host_before=$(ls -d /opt/norreld /etc/sysctl.d/60-norreld.conf 2>/dev/null || true)
  rmem_before=$(cat /proc/sys/net/core/rmem_max)
  unshare --mount --propagation private "$0" --inside "$work" "$v1" "$v2" "$build" ||
    exit $?
  # The host is as it was.
  [ "$(ls -d /opt/norreld /etc/sysctl.d/60-norreld.conf 2>/dev/null || true)" = "$host_before" ] ||
    fail "the host changed"
  [ "$(cat /proc/sys/net/core/rmem_max)" = "$rmem_before" ] || fail "the host's rmem_max changed"
  echo OK
  exit 0
fi

# ---- inside the private mount namespace ----
work=$2 v1=$3 v2=$4 build=$5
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
mount -t tmpfs norrel-run /run
rmem=$scratch/rmem_max
echo 212992 >"$rmem"
mount --bind "$rmem" /proc/sys/net/core/rmem_max
# Never go on unless every write lands in the scratch root.
touch /etc/.norrel-scratch /var/.norrel-scratch /usr/.norrel-scratch /opt/.norrel-scratch
for d in etc opt usr var; do
  [ -e "$scratch/$d.up/.norrel-scratch" ] || fail "/$d is not the scratch overlay"
done
[ "$(cat /proc/sys/net/core/rmem_max)" = 212992 ] || fail "rmem_max is not the scratch file"

p=/opt/norreld
unit=/lib/systemd/system/norreld.service
wants=/etc/systemd/system/multi-user.target.wants/norreld.service
dropin=/etc/sysctl.d/60-norreld.conf
dpkg_i() { dpkg --force-confdef --force-confold -i "$1" >"$work/dpkg.log" 2>&1 || fail "dpkg -i: $(cat "$work/dpkg.log")"; }
owner() { stat -c '%U:%G %a' "$1"; }
rmem_in_dropin() { sed -n 's/^net\.core\.rmem_max = //p' "$dropin"; }

getent passwd norreld >/dev/null && skip "this system already has a user norreld"
dpkg-query -W norreld >/dev/null 2>&1 && skip "norreld is installed on this system"

# -- first install --
dpkg_i "$v1"
[ "$(dpkg-query -W -f='${Status}' norreld)" = "install ok installed" ] || fail "not installed"
getent passwd norreld | grep -q ":$p:/usr/sbin/nologin$" || fail "user: $(getent passwd norreld)"
for d in log tmp fec downloads; do
  [ "$(owner "$p/$d")" = "norreld:norreld 750" ] || fail "$d: $(owner "$p/$d")"
done
for f in norreld norrel-send norrel-fec web/cgi-bin/hello.sh; do
  [ -x "$p/$f" ] || fail "$f is not executable"
done
cmp -s "$p/norreld.conf" "$p/norreld.conf.sample" || fail "norreld.conf is not the sample"
dpkg-query -W -f='${Conffiles}' norreld | grep -q " $p/norreld.conf " || fail "norreld.conf is no conffile"
[ ! -e "$p/norreld.service" ] || fail "the package carries the tree's unit too"
grep -qx "ExecStart=$p/norreld -nogui" "$unit" || fail "unit: $(grep ExecStart "$unit")"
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

# The operator sets the station up and it receives.
sed -i 's/^ListenIP=.*/ListenIP=198.18.0.2/' "$p/norreld.conf"
echo data >"$p/downloads/file.bin"
echo line >"$p/log/norreld_1.log"
# An operator's own larger limit in the drop-in is kept on upgrade.
sed -i 's/^net\.core\.rmem_max = .*/net.core.rmem_max = 50000000/' "$dropin"

# -- upgrade: the same version rebuilt with a changed sample --
dpkg_i "$v2"
grep -qx "ListenIP=198.18.0.2" "$p/norreld.conf" || fail "upgrade lost the operator's settings"
grep -q "rebuilt sample" "$p/norreld.conf.sample" || fail "upgrade kept the old sample"
grep -q "rebuilt sample" "$p/norreld.conf.dpkg-dist" || fail "no norreld.conf.dpkg-dist beside it"
[ -f "$p/downloads/file.bin" ] && [ -f "$p/log/norreld_1.log" ] || fail "upgrade lost files"
[ "$(rmem_in_dropin)" = 50000000 ] || fail "upgrade rewrote the operator's drop-in"
[ "$(readlink "$wants")" = "$unit" ] || fail "unit no longer enabled"

# -- remove: programs go, settings, folders and drop-in stay --
dpkg -r norreld >"$work/dpkg.log" 2>&1 || fail "dpkg -r: $(cat "$work/dpkg.log")"
[ ! -e "$p/norreld" ] && [ ! -e "$unit" ] || fail "remove left the programs"
[ -f "$p/norreld.conf" ] && [ -f "$p/downloads/file.bin" ] && [ -f "$dropin" ] ||
  fail "remove took what only purge may take"

# -- purge --
dpkg -P norreld >"$work/dpkg.log" 2>&1 || fail "dpkg -P: $(cat "$work/dpkg.log")"
[ ! -e "$p" ] || fail "purge left $(find "$p" | head -5)"
[ ! -e "$dropin" ] || fail "purge left the drop-in"
[ ! -e "$wants" ] || fail "purge left the unit enabled"
getent passwd norreld >/dev/null || fail "purge removed the system user"

# -- a host that already runs a larger limit keeps it --
echo 67108864 >"$rmem"
dpkg_i "$v1"
[ "$(rmem_in_dropin)" = 67108864 ] || fail "drop-in lowers the running limit: $(cat "$dropin")"
[ "$(cat "$rmem")" = 67108864 ] || fail "rmem_max changed to $(cat "$rmem")"
dpkg -P norreld >"$work/dpkg.log" 2>&1 || fail "dpkg -P: $(cat "$work/dpkg.log")"

# -- scripts/install.sh from the same build, into another folder --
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

#!/usr/bin/env bash
# Builds the release and installs norreld as a system service from the source
# tree (the Debian package of scripts/package.sh is the first way to install).
#   scripts/install.sh [PREFIX]        (default /opt/norreld)
# Keeps an existing norreld.conf; a new install gets the sample. Creates the
# system user "norreld", gives it the folders it writes, raises
# net.core.rmem_max to the default RcvBufSize (/etc/sysctl.d/60-norreld.conf)
# and links the unit into systemd where systemd runs. It never starts the
# service: set ListenIP (and TrustedSenders) in PREFIX/norreld.conf, then
#   systemctl enable --now norreld
# NORREL_BUILD_DIR=DIR installs that build as it is, without building.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
[ "$(id -u)" = 0 ] || { echo "install.sh: run as root" >&2; exit 1; }
prefix=${1:-/opt/norreld}
case $prefix in /*) ;; *) echo "install.sh: PREFIX must be absolute" >&2; exit 1 ;; esac
build=${NORREL_BUILD_DIR:-}
if [ -z "$build" ]; then
  norrel_install $NORREL_BUILD_PACKAGES
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(norrel_jobs)" --target norreld norrel-send norrel-fec
  build=build/release
fi
cmake --install "$build" --prefix "$prefix"

if [ ! -e "$prefix/norreld.conf" ]; then
  install -m 0644 "$prefix/norreld.conf.sample" "$prefix/norreld.conf"
  echo "new settings: $prefix/norreld.conf (set ListenIP)"
fi
if ! id norreld >/dev/null 2>&1; then
  useradd --system --home-dir "$prefix" --no-create-home --shell /usr/sbin/nologin norreld
fi
# The folders of the sample; settings that point elsewhere need the same, and
# a ReadWritePaths= drop-in for the unit's sandbox.
for d in log tmp fec downloads; do
  install -d -o norreld -g norreld -m 0750 "$prefix/$d"
done

# The kernel caps every socket's receive buffer at rmem_max; never lower it.
rmem_needed=33554432
dropin=/etc/sysctl.d/60-norreld.conf
running=$(cat /proc/sys/net/core/rmem_max 2>/dev/null || echo 0)
case $running in '' | *[!0-9]*) running=0 ;; esac
if ! grep -qs '^net\.core\.rmem_max' "$dropin"; then
  value=$(( running > rmem_needed ? running : rmem_needed ))
  mkdir -p /etc/sysctl.d
  printf '%s\n' "# Written by norreld's install.sh. Each data-channel socket asks for" \
    "# RcvBufSize bytes; the kernel grants at most net.core.rmem_max." \
    "net.core.rmem_max = $value" >"$dropin"
fi
if [ "$running" -lt "$rmem_needed" ]; then
  sysctl -q -p "$dropin" >/dev/null 2>&1 || echo "could not apply $dropin now; it applies at boot" >&2
fi

if [ -d /run/systemd/system ]; then
  systemctl link "$prefix/norreld.service"
  systemctl daemon-reload
  echo "installed; start with: systemctl enable --now norreld"
else
  echo "installed in $prefix (no systemd here: run $prefix/norreld -nogui from $prefix)"
fi

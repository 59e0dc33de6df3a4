#!/usr/bin/env bash
# Builds the release and installs norreld as a system service.
#   scripts/install.sh [PREFIX]        (default /opt/norreld)
# Keeps an existing norreld.conf; a new install gets the sample. Creates the
# system user "norreld", gives it the folders it writes, and links the unit
# into systemd where systemd runs. It never starts the service: set ListenIP
# (and TrustedSenders) in PREFIX/norreld.conf, then
#   systemctl enable --now norreld
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
[ "$(id -u)" = 0 ] || { echo "install.sh: run as root" >&2; exit 1; }
prefix=${1:-/opt/norreld}
case $prefix in /*) ;; *) echo "install.sh: PREFIX must be absolute" >&2; exit 1 ;; esac
norrel_install $NORREL_BUILD_PACKAGES
cmake --preset release >/dev/null
cmake --build --preset release -j "$(norrel_jobs)" --target norreld norrel-send norrel-fec
cmake --install build/release --prefix "$prefix"

if [ ! -e "$prefix/norreld.conf" ]; then
  install -m 0644 "$prefix/norreld.conf.sample" "$prefix/norreld.conf"
  echo "new settings: $prefix/norreld.conf (set ListenIP)"
fi
if ! id norreld >/dev/null 2>&1; then
  useradd --system --home-dir "$prefix" --no-create-home --shell /usr/sbin/nologin norreld
fi
# The folders of the sample; settings that point elsewhere need the same.
for d in log tmp fec downloads; do
  install -d -o norreld -g norreld -m 0750 "$prefix/$d"
done
if [ -d /run/systemd/system ]; then
  systemctl link "$prefix/norreld.service"
  systemctl daemon-reload
  echo "installed; start with: systemctl enable --now norreld"
else
  echo "installed in $prefix (no systemd here: run $prefix/norreld -nogui from $prefix)"
fi

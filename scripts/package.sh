#!/usr/bin/env bash
# Builds the release and its Debian package:
#   scripts/package.sh     -> build/release/package/norreld_VERSION_ARCH.deb
# Install it with: apt install ./build/release/package/norreld_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
norrel_install $NORREL_BUILD_PACKAGES $NORREL_PACKAGE_PACKAGES
cmake --preset release >/dev/null
cmake --build --preset release -j "$(norrel_jobs)" \
  --target norreld norrel-send norrel-fec norrel_man norrel_changelog
(cd build/release && cpack -G DEB)
if command -v lintian >/dev/null; then
  lintian build/release/package/norreld_*.deb || true
fi

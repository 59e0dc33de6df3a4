#!/usr/bin/env bash
# Builds the two Debian packages with dpkg-buildflags' hardening (PIE, full
# RELRO with BINDNOW, FORTIFY, stack protector):
#   scripts/package.sh   -> build/package/package/norreld_VERSION_ARCH.deb
#                           build/package/package/norreld-window_VERSION_ARCH.deb
# Install the station with: apt install ./build/package/package/norreld_*.deb
# (and the window with norreld-window_*.deb). lintian's findings are printed.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
norrel_install $NORREL_BUILD_PACKAGES $NORREL_PACKAGE_PACKAGES
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
cflags="$(flags CFLAGS) $(flags CPPFLAGS)"
cxxflags="$(flags CXXFLAGS) $(flags CPPFLAGS)"
ldflags=$(flags LDFLAGS)
cmake --preset package -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
  -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build --preset package -j "$(norrel_jobs)"
rm -f build/package/package/*.deb
(cd build/package && cpack -G DEB >/dev/null)
ls build/package/package/*.deb
if command -v lintian >/dev/null; then
  lintian -I --pedantic build/package/package/*.deb || true
fi

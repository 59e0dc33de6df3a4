#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test.
#   scripts/test.sh             debug build, unit + e2e tests
#   scripts/test.sh asan-ubsan  the same under AddressSanitizer + UBSan
#   scripts/test.sh tsan        threaded tests under ThreadSanitizer
#   scripts/test.sh clang       clang with the lock annotations checked, unit tests
#   scripts/test.sh fuzz        fuzz targets, each for NORREL_FUZZ_SECONDS (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
norrel_install $NORREL_BUILD_PACKAGES $NORREL_TEST_PACKAGES
preset=${1:-debug}
jobs=$(norrel_jobs)
extra=()
[ "$preset" = fuzz ] && extra+=("-DNORREL_FUZZ_SECONDS=${NORREL_FUZZ_SECONDS:-60}")
cmake --preset "$preset" "${extra[@]}" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs"

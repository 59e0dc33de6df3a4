#!/usr/bin/env bash
# Installs what norreld needs, builds it (release) and runs it with its
# defaults. Extra arguments are passed to norreld (e.g. -nowebs, -nogui).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
norrel_install $NORREL_BUILD_PACKAGES
cmake --preset release >/dev/null
cmake --build --preset release -j "$(norrel_jobs)" --target norreld
# The web root is "web" below the working directory: the build puts the
# sample pages next to the binary.
cd build/release/bin
exec ./norreld "$@"

#!/usr/bin/env bash
# Runs clang-tidy over our sources with the debug build's compile commands.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/debug/compile_commands.json ] || cmake --preset debug >/dev/null
files=$(git ls-files '*.cc' | grep -Ev '^(tests/fuzz|bench)/')
run-clang-tidy -quiet -p build/debug $files 2>/dev/null || clang-tidy -p build/debug $files

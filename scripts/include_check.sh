#!/usr/bin/env bash
# Every C++ file includes the system headers whose names it uses. A header
# that brings another in by accident today may stop doing so in the next point
# release of the C library (sys/mount.h and fcntl.h did), so the tree must not
# lean on that. include-what-you-use reads each file with the debug build's
# compile commands; a header it wants added from the families below fails
# the check. Its other advice (C++ library headers, removals) is not enforced.
#   scripts/include_check.sh          every file of the debug build
#   scripts/include_check.sh FILE...  only these
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
norrel_install iwyu
[ -f build/debug/compile_commands.json ] || cmake --preset debug >/dev/null

# POSIX and Linux headers, and the C library's headers in their C++ form.
watched='^<(sys/[a-z_]+|netinet/[a-z_]+|arpa/[a-z_]+|linux/[a-z_]+|net/[a-z_]+|fcntl|unistd|poll|sched|signal|dirent|ifaddrs|spawn|pthread|syslog|pwd|grp|netdb|dlfcn|termios|glob|fnmatch)\.h>$|^<c(stdint|stddef|string|stdlib|stdio|errno|time|signal|limits)>$'

out=$(mktemp)
trap 'rm -f "$out"' EXIT
# Generated Qt sources and the fuzz/bench presets' files are not ours to check.
iwyu_tool -p build/debug -j "$(norrel_jobs)" "$@" -- -Wno-unknown-warning-option \
  -Xiwyu --no_fwd_decls -Xiwyu --cxx17ns -Xiwyu --mapping_file="$PWD/scripts/iwyu.imp" \
  >"$out" 2>&1 || true
missing=$(awk -v re="$watched" '
  /should add these lines:/ { file = $1; on = 1; next }
  /should remove these lines:/ { on = 0 }
  on && /^#include/ {
    h = $2
    if (h ~ re && file !~ /(_autogen|\/build\/)/) print file ": " h
  }' "$out" | sed "s|^$PWD/||" | sort -u)
checked=$(grep -cE 'should add these lines:|has correct #includes' "$out" || true)
if [ "$checked" -eq 0 ]; then
  echo "include check: include-what-you-use checked no file"
  sed -n 1,20p "$out"
  exit 1
fi
if [ -n "$missing" ]; then
  echo "missing includes (a system header brings these names in by accident):"
  printf "%s\n" "$missing" | sed "s/^/  /"
  exit 1
fi
echo "include check: $checked files include the system headers they use"

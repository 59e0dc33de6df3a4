#!/usr/bin/env bash
# The style gate: clang-format over every source (check only), the system
# headers each file uses (scripts/include_check.sh, scripts/libc_headers_check.sh),
# then clang-tidy over the C++ files a change touches, with the debug build's
# compile commands.
#   scripts/style.sh          the change is HEAD against its first parent
#   scripts/style.sh REV      the change is everything since REV
#   scripts/style.sh --fix    rewrite the sources clang-format would change
# Fails when a file is not formatted or clang-tidy reports an error (the
# checks named in WarningsAsErrors of .clang-tidy); its other findings are
# printed and do not fail.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
norrel_install clang-format clang-tidy

sources() { git ls-files '*.cc' '*.h' '*.c'; }

if [ "${1:-}" = --fix ]; then
  sources | xargs -r clang-format -i
  exit 0
fi

bad=()
while read -r f; do
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done < <(sources)
if [ ${#bad[@]} -gt 0 ]; then
  echo "not formatted (scripts/style.sh --fix rewrites them):"
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
echo "clang-format: $(sources | wc -l) files formatted"

# System headers included where their names are used (the whole tree: a
# newer C library can break a file that no change touched).
scripts/include_check.sh
# And every file compiled against the newest C library headers apt offers.
scripts/libc_headers_check.sh

base=${1:-}
if [ -z "$base" ]; then
  base=$(git rev-parse -q --verify HEAD^1 || true)
fi
if [ -n "$base" ]; then
  changed=$(git diff --name-only --diff-filter=d "$base" HEAD -- '*.cc')
else
  changed=$(git ls-files '*.cc')
fi
# Fuzz targets and benchmarks are built by other presets: their compile
# commands are not in the debug build.
changed=$(printf '%s\n' $changed | grep -Ev '^(tests/fuzz|bench)/' || true)
if [ -z "$changed" ]; then
  echo "clang-tidy: no C++ file changed"
  exit 0
fi
[ -f build/debug/compile_commands.json ] || cmake --preset debug >/dev/null
echo "clang-tidy: $(printf '%s\n' $changed | wc -l) changed files"
out=$(mktemp)
rc=0
# GCC-only warning flags in the compile commands are not clang's business.
run-clang-tidy -quiet -j "$(norrel_jobs)" -p build/debug \
  -extra-arg=-Wno-unknown-warning-option $changed >"$out" 2>&1 || rc=$?
grep -E '(warning|error): ' "$out" | sed 's/\x1b\[[0-9;]*m//g' | sort -u || true
rm -f "$out"
if [ $rc -ne 0 ]; then
  echo "clang-tidy reported errors"
  exit 1
fi
echo "clang-tidy: no errors"

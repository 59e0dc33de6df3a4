#!/usr/bin/env bash
# Compile every C++ file of the debug build against the newest C library and
# kernel headers that the machine's apt sources offer, not only those installed.
# A point release that stops one header bringing in another then fails here,
# on a machine that still has the old one. Only the syntax is checked.
#   scripts/libc_headers_check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
[ -f build/debug/compile_commands.json ] || cmake --preset debug >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# apt-get download drops privileges to _apt, which must be able to write here.
chmod 0777 "$work"
if ! (cd "$work" && apt-get download libc6-dev linux-libc-dev >"$work/apt.log" 2>&1); then
  apt-get update >/dev/null 2>&1 || true
  if ! (cd "$work" && apt-get download libc6-dev linux-libc-dev >"$work/apt.log" 2>&1); then
    echo "libc headers check: could not download the headers; not checked"
    sed -n 1,5p "$work/apt.log"
    # Offline is not a fault of the tree; CI machines reach Debian's mirrors.
    [ "${CI:-}" = true ] && exit 1
    exit 0
  fi
fi
for deb in "$work"/*.deb; do dpkg -x "$deb" "$work/root"; done
inc="$work/root/usr/include"
version=$(dpkg-deb -f "$work"/libc6-dev_*.deb Version)
echo "libc headers check: libc6-dev $version (installed: $(dpkg-query -W -f='${Version}' libc6-dev))"

# The compiler's own and the C++ library's directories first, then the new C
# headers, then everything else installed (third-party libraries).
gxx_major=$(g++ -dumpversion | cut -d. -f1)
python3 - "$inc" "$gxx_major" >"$work/cmds" <<'PY'
import json, shlex, sys
inc, major = sys.argv[1], sys.argv[2]
dirs = ['-nostdinc',
        '-isystem', f'/usr/include/c++/{major}',
        '-isystem', f'/usr/include/x86_64-linux-gnu/c++/{major}',
        '-isystem', f'/usr/include/c++/{major}/backward',
        '-isystem', f'/usr/lib/gcc/x86_64-linux-gnu/{major}/include',
        '-isystem', f'{inc}/x86_64-linux-gnu', '-isystem', inc,
        '-idirafter', '/usr/include/x86_64-linux-gnu', '-idirafter', '/usr/include']
for e in json.load(open('build/debug/compile_commands.json')):
    if '_autogen' in e['file'] or '/build/' in e['file']:
        continue
    args = e['arguments'] if 'arguments' in e else shlex.split(e['command'])
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a == '-o':
            skip = True
        elif a != '-c':
            out.append(a)
    print(shlex.join(['cd', e['directory']]) + ' && ' +
          shlex.join(out[:1] + dirs + out[1:] + ['-fsyntax-only']))
PY
total=$(wc -l <"$work/cmds")
mkdir "$work/fail"
# One shell per file; a failing file leaves its first errors behind.
i=0
while IFS= read -r cmd; do
  i=$((i + 1))
  printf '%s\0%s\0' "$i" "$cmd"
done <"$work/cmds" | xargs -0 -n2 -P "$(norrel_jobs)" sh -c \
  'eval "$2" >"'"$work"'/fail/$1" 2>&1 && rm -f "'"$work"'/fail/$1"' sh || true
failed=$(ls "$work/fail" | wc -l)
if [ "$failed" -ne 0 ]; then
  echo "libc headers check: $failed of $total files do not build against these headers:"
  for f in "$work"/fail/*; do grep -m3 'error' "$f" | sed 's/^/  /'; done
  exit 1
fi
echo "libc headers check: $total files build against them"

#!/usr/bin/env bash
# Load check of the web front on loopback with wrk: a static file and
# formTest. Prints requests/s and failures (socket errors, non-2xx/3xx), and
# the web error lines the server logged.
#   bench/web/web_load.sh BUILD_DIR [SECONDS] [CONNECTIONS]
# wrk has one address; above the web front's 16 connections per address the
# server is started with that limit raised to CONNECTIONS.
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
seconds=${2:-10}
conns=${3:-50}
server="$build/bin/norrel-web-bench-server"
work=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/web"
head -c 4096 /dev/zero | tr '\0' 'x' > "$work/web/static.htm"
port=$((20000 + RANDOM % 20000))
per_address=16
[ "$conns" -gt "$per_address" ] && per_address=$conns
(cd "$work" && exec "$server" "$port" $((seconds * 2 + 30)) "$per_address" > "$work/server.out") &
pid=$!
for _ in $(seq 50); do grep -q listening "$work/server.out" 2>/dev/null && break; sleep 0.1; done
port=$(awk '/listening on/ {print $3}' "$work/server.out")
[ -n "$port" ] && [ "$port" != 0 ] || { echo "server did not start"; exit 1; }
run() {
  local name=$1 url=$2 out
  out=$(wrk -t2 -c"$conns" -d"${seconds}s" --timeout 5s "$url")
  local rps errs non2xx
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  errs=$(awk '/Socket errors/ {print $0}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  printf '%-22s %10s req/s  %8s requests  non-2xx/3xx: %s  %s\n' "$name" "$rps" "$total" \
    "${non2xx:-0}" "${errs:-socket errors: none}"
}
echo "wrk -t2 -c$conns -d${seconds}s on 127.0.0.1:$port (per-address limit $per_address)"
run "static 4 KiB file" "http://127.0.0.1:$port/static.htm"
run "formTest" "http://127.0.0.1:$port/goform/formTest?name=A&address=B"
errors=$(cat "$work"/log/*.log 2>/dev/null | grep -c '(webs)$' || true)
echo "web error lines logged: $errors"

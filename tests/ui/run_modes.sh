#!/bin/bash
# The two run modes of the real norreld, headless (-nogui), inside a network
# namespace of its own:
#   dialog mode: starts, SIGTERM acts as Exit: exit code 0, last log line
#                "norreld stopped "; a channel failure at the start leaves it up;
#   web mode:    a channel failure at the start ends the process by itself,
#                with the same exit code and last line; SIGINT acts as Exit.
#
#   tests/ui/run_modes.sh [BUILD_DIR]
set -u
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build}
NS=nrmode_$$
WORK=$(mktemp -d /tmp/norreld_modes.XXXXXX)
. "$ROOT/tests/ui/station.sh"

[ -x "$BUILD/bin/norreld" ] || skip "no $BUILD/bin/norreld"
command -v python3 >/dev/null || skip "python3 missing"
ip netns add "$NS" 2>/dev/null || skip "ip netns add not possible"
ip -n "$NS" link set lo up
ip -n "$NS" link add nrm0 address 00:0c:29:aa:bb:cc type veth peer name nrm1
ip -n "$NS" addr add 198.18.1.5/24 dev nrm0
ip -n "$NS" link set nrm0 up
ip -n "$NS" link set nrm1 up
mkdir -p "$WORK/bin"
cp "$BUILD/bin/norreld" "$WORK/bin/"
printf '[NORRELD]\nListenIP=198.18.1.5\nWebServerPort=8080\n' > "$WORK/bin/norreld.conf"

start() {  # norreld's switches
  rm -rf "$WORK/bin/log"
  (cd "$WORK" && exec ip netns exec "$NS" env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM TMPDIR="$WORK" \
      "$WORK/bin/norreld" "$@" > "$WORK/out.txt" 2> "$WORK/err.txt") &
  NPID=$!
  PIDS+=($NPID)
}
hold_port() {  # a socket that holds port 9000 without sharing it; returns once it does
  # The port of the norreld that just ended may take a moment to be free.
  rm -f "$WORK/held"
  ip netns exec "$NS" python3 -c 'import socket,sys,time
s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)
for _ in range(50):
    try:
        s.bind(("0.0.0.0",9000)); break
    except OSError:
        time.sleep(0.1)
open(sys.argv[1], "w").close()
time.sleep(60)' "$WORK/held" &
  HPID=$!
  PIDS+=($HPID)
  for _ in $(seq 100); do [ -e "$WORK/held" ] && return 0; sleep 0.1; done
  fail "the port holder did not bind port 9000"
}
wait_end() {  # $1 seconds; sets RC, or returns 1 when still running
  for _ in $(seq $(($1 * 10))); do kill -0 $NPID 2>/dev/null || { wait $NPID; RC=$?; return 0; }; sleep 0.1; done
  return 1
}
wait_text() {  # $1 file, $2 text: returns once the text is there, at most 30 s
  for _ in $(seq 300); do grep -qF -- "$2" "$1" && return 0; sleep 0.1; done
  return 1
}
wait_joined() {  # $1 group: returns once a socket in the namespace has joined it, at most 30 s
  hex=$(printf '%02X' $(echo "$1" | tr . ' ') | sed 's/\(..\)\(..\)\(..\)\(..\)/\4\3\2\1/')
  for _ in $(seq 300); do ip netns exec "$NS" grep -q "$hex" /proc/net/igmp && return 0; sleep 0.1; done
  return 1
}
check_stopped() {  # $1: case name
  [ "$RC" = 0 ] || fail "$1: exit code $RC"
  last=$(tail -q -n1 "$WORK"/bin/log/*.log 2>/dev/null | sed 's/.*\]: //' | tail -1)
  [ "$last" = "norreld stopped " ] || fail "$1: last log line '$last'"
}
expect_in() {  # $1 file, $2 text, $3 case
  grep -qF -- "$2" "$1" || { fail "$3: '$2' not in $(basename "$1"): $(cat "$1")"; }
}

# Dialog mode, normal start: headless says so, shows its status, ends on SIGTERM.
start -nowebs -nogui
wait_text "$WORK/out.txt" "status: Welcome to NORREL"
wait_joined 239.0.4.17 || fail "dialog: control channel not joined"
kill -0 $NPID 2>/dev/null || fail "dialog: ended by itself"
expect_in "$WORK/err.txt" "running headless" dialog
expect_in "$WORK/out.txt" "status: Welcome to NORREL" dialog
# What the server sends shows up on the (printed) window.
SEND="$BUILD/bin/norrel-send"
if [ -x "$SEND" ]; then
  head -c 100000 /dev/urandom > "$WORK/sample.bin"
  ip netns exec "$NS" "$SEND" info --iface 198.18.1.5 "Carousel 7 on air" >/dev/null 2>&1
  # The data once the channel is joined.
  ip netns exec "$NS" "$SEND" start --iface 198.18.1.5 --group 239.0.5.1 --port 9100 >/dev/null 2>&1
  wait_joined 239.0.5.1 || fail "dialog: channel 239.0.5.1 not joined"
  ip netns exec "$NS" "$SEND" file --iface 198.18.1.5 --group 239.0.5.1 --port 9100 \
    "$WORK/sample.bin" >/dev/null 2>&1
  for _ in $(seq 300); do grep -q "^status: .* done$" "$WORK/out.txt" && break; sleep 0.1; done
  expect_in "$WORK/out.txt" "online: Carousel 7 on air" dialog-info
  expect_in "$WORK/out.txt" " done" dialog-status
  cmp -s "$WORK/sample.bin" "$WORK/bin/sample.bin" || fail "dialog: sample.bin not delivered below HomeDir"
else
  echo "note: no norrel-send, the channel part is not run"
fi
kill -TERM $NPID
wait_end 30 || fail "dialog: SIGTERM did not end it"
check_stopped dialog

# Dialog mode, port held: the error is told, the dialog stays up.
hold_port
start -nowebs -nogui
wait_text "$WORK/err.txt" "Tollivar: 98, bind() failed"
expect_in "$WORK/err.txt" "Tollivar: 98, bind() failed" dialog-held
sleep 1
kill -0 $NPID 2>/dev/null || fail "dialog-held: ended after the channel failure"
kill -TERM $NPID
wait_end 30 || fail "dialog-held: SIGTERM did not end it"
check_stopped dialog-held

# Web mode, port held: the failure at the start ends the process.
start -nogui
if wait_end 30; then check_stopped web-held; else fail "web-held: still running"; fi
expect_in "$WORK/err.txt" "Tollivar: 98, bind() failed" web-held
kill $HPID 2>/dev/null
wait $HPID 2>/dev/null

# Web mode, normal start: runs until SIGINT.
start -nogui
sleep 1.5
kill -0 $NPID 2>/dev/null || fail "web: ended by itself ($(cat "$WORK/err.txt"))"
kill -INT $NPID
wait_end 30 || fail "web: SIGINT did not end it"
check_stopped web

[ $FAILED = 0 ] && echo PASS
exit $FAILED

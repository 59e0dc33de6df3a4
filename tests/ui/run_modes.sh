#!/bin/bash
# The two run modes of the real norreld, headless (-nogui), inside a network
# namespace of its own:
#   dialog mode: starts, SIGTERM acts as Exit: exit code 0, last log line
#                "norreld stopped "; headless, a channel failure at the start
#                ends it (nobody could pick another interface), exit code 1,
#                the reason on standard error;
#   web mode:    a channel failure at the start ends the process by itself,
#                exit code 1, the same last line; SIGINT acts as Exit.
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
check_stopped() {  # $1: case name, $2: the exit code wanted (0)
  [ "$RC" = "${2:-0}" ] || fail "$1: exit code $RC"
  last=$(tail -q -n1 "$WORK"/bin/log/*.log 2>/dev/null | sed 's/.*\]: //' | tail -1)
  [ "$last" = "norreld stopped " ] || fail "$1: last log line '$last'"
}
expect_in() {  # $1 file, $2 text, $3 case
  grep -qF -- "$2" "$1" || { fail "$3: '$2' not in $(basename "$1"): $(cat "$1")"; }
}

# --help and --version print and end at once, starting nothing.
set -f  # "/?" is a switch, not a pattern
for args in "--help" "-h" "/?" "-nogui --HELP" "--version"; do
  rm -rf "$WORK/bin/log"
  # shellcheck disable=SC2086
  (cd "$WORK" && timeout 5 ip netns exec "$NS" "$WORK/bin/norreld" $args > "$WORK/out.txt" 2> "$WORK/err.txt")
  RC=$?
  [ "$RC" = 0 ] || fail "$args: exit code $RC"
  case $args in
    *version) expect_in "$WORK/out.txt" "norreld " "$args" ;;
    *) expect_in "$WORK/out.txt" "Usage: norreld" "$args"; expect_in "$WORK/out.txt" "$WORK/bin/norreld.conf" "$args" ;;
  esac
  [ ! -e "$WORK/bin/log" ] || fail "$args: a log was opened"
  [ ! -s "$WORK/err.txt" ] || fail "$args: $(cat "$WORK/err.txt")"
done
set +f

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
# SIGHUP reads the settings again: a changed key is named, the station runs on.
printf '[NORRELD]\nListenIP=198.18.1.5\nWebServerPort=8080\nMinFreeMB=64\n' > "$WORK/bin/norreld.conf"
kill -HUP $NPID
for _ in $(seq 30); do grep -qs "MinFreeMB changed" "$WORK"/bin/log/*.log && break; sleep 0.1; done
grep -qs "MinFreeMB changed from 512 to 64 (reload_settings)" "$WORK"/bin/log/*.log ||
  fail "SIGHUP: no reload line: $(tail -3 "$WORK"/bin/log/*.log)"
sleep 0.3
kill -0 $NPID 2>/dev/null || fail "SIGHUP ended the station"
printf '[NORRELD]\nListenIP=198.18.1.5\nWebServerPort=8080\n' > "$WORK/bin/norreld.conf"
kill -TERM $NPID
wait_end 30 || fail "dialog: SIGTERM did not end it"
check_stopped dialog

# The window is a module in the program's folder: with it (offscreen) the
# station runs its window; without it, headless, saying why.
if [ -f "$BUILD/bin/modules/norreld-window.so" ]; then
  cp -r "$BUILD/bin/modules" "$WORK/bin/"
  start_window() {
    rm -rf "$WORK/bin/log"
    # LeakSanitizer's stop-the-world at exit can crash on the thread-local
    # storage of the window system's threads: no leak check for the window.
    (cd "$WORK" && exec ip netns exec "$NS" env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$WORK" \
        ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0"} \
        TMPDIR="$WORK" "$WORK/bin/norreld" -nowebs > "$WORK/out.txt" 2> "$WORK/err.txt") &
    NPID=$!
    PIDS+=($NPID)
  }
  start_window
  sleep 2
  kill -0 $NPID 2>/dev/null || fail "window: ended by itself ($(cat "$WORK/err.txt"))"
  ! grep -q "running headless" "$WORK/err.txt" || fail "window: $(cat "$WORK/err.txt")"
  kill -TERM $NPID
  wait_end 5 || fail "window: SIGTERM did not end it"
  check_stopped window
  rm -r "$WORK/bin/modules"
  start_window
  sleep 1.5
  expect_in "$WORK/err.txt" "norreld: no window (no modules/norreld-window.so in $WORK/bin/), running headless" no-module
  kill -TERM $NPID
  wait_end 5 || fail "no-module: SIGTERM did not end it"
  check_stopped no-module
fi

# Dialog mode, port held: the error is told, and headless the failed start
# ends the process.
HELD="norreld: control channel 239.0.4.17:9000 on ListenIP 198.18.1.5 not opened: bind failed (errno 98"
hold_port
start -nowebs -nogui
if wait_end 30; then check_stopped dialog-held 1; else fail "dialog-held: still running"; fi
expect_in "$WORK/err.txt" "Tollivar: 98, bind() failed" dialog-held
expect_in "$WORK/err.txt" "$HELD" dialog-held

# Web mode, port held: the failure at the start ends the process.
start -nogui
if wait_end 30; then check_stopped web-held 1; else fail "web-held: still running"; fi
expect_in "$WORK/err.txt" "Tollivar: 98, bind() failed" web-held
expect_in "$WORK/err.txt" "$HELD" web-held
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

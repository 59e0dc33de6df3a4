#!/bin/bash
# Shows the real norreld window on a virtual X server and saves a picture of
# it; then runs it again beside a tray host (trayer): the window must hide
# into the tray, and a double-click on the icon must bring it back.
#
# norreld runs inside a network namespace of its own (veth pair, 198.18.0.0/15
# addresses), so its group join never leaves this machine.
#
#   tests/ui/screenshot.sh [BUILD_DIR] [OUT_DIR]     (defaults: build, docs)
# Needs root (ip netns), Xvfb, xdotool, trayer, ImageMagick's import.
set -u
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build}
OUT=${2:-$ROOT/docs}
NS=nrwin_$$
DISP=$((90 + $$ % 100))
WORK=$(mktemp -d /tmp/norreld_shot.XXXXXX)
. "$ROOT/tests/ui/station.sh"

for tool in Xvfb xdotool trayer import; do command -v $tool >/dev/null || skip "$tool missing"; done
[ -x "$BUILD/bin/norreld" ] || skip "no $BUILD/bin/norreld"
ip netns add "$NS" 2>/dev/null || skip "ip netns add not possible"
ip -n "$NS" link set lo up
ip -n "$NS" link add nrw0 address 00:0c:29:aa:bb:cc type veth peer name nrw1
ip -n "$NS" addr add 198.18.0.5/24 dev nrw0
ip -n "$NS" addr add 198.18.0.6/24 dev nrw1
ip -n "$NS" link set nrw0 up
ip -n "$NS" link set nrw1 up

mkdir -p "$OUT" "$WORK/bin"
# The window is a module found in the program's folder.
cp "$BUILD/bin/norreld" "$WORK/bin/"
cp -r "$BUILD/bin/modules" "$WORK/bin/"

Xvfb :$DISP -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do [ -S /tmp/.X11-unix/X$DISP ] && break; sleep 0.1; done
# The filesystem socket: abstract X sockets do not cross network namespaces.
export DISPLAY=unix/:$DISP

start_norreld() {  # $1: the norreld.conf text
  printf '%b' "$1" > "$WORK/bin/norreld.conf"
  rm -rf "$WORK/bin/log"
  (cd "$WORK" && exec ip netns exec "$NS" env DISPLAY=$DISPLAY TMPDIR="$WORK" ${WINDOW_ASAN:+"$WINDOW_ASAN"} "$WORK/bin/norreld" \
      > "$WORK/out.txt" 2>&1) &
  NPID=$!
  PIDS+=($NPID)
}
# In sanitizer builds: LeakSanitizer's stop-the-world at exit can crash on
# the thread-local storage of the window system's threads (loaded with the
# module); the window's process runs without the leak check.
[ -n "${ASAN_OPTIONS:-}" ] && WINDOW_ASAN="ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0"
visible_window() { xdotool search --onlyvisible --name '^Tollivar 4.0 CASPIA$' 2>/dev/null | head -1; }
wait_for() {  # $1: "shown" or "hidden", waits up to 10 s
  for _ in $(seq 100); do
    w=$(visible_window)
    if [ "$1" = shown ] && [ -n "$w" ]; then return 0; fi
    if [ "$1" = hidden ] && [ -z "$w" ]; then return 0; fi
    sleep 0.1
  done
  return 1
}
stop_norreld() {  # Esc is Exit; the process must end with 0 and its last line
  w=$(visible_window)
  [ -n "$w" ] && xdotool key --window "$w" Escape 2>/dev/null
  for _ in $(seq 100); do kill -0 $NPID 2>/dev/null || break; sleep 0.1; done
  wait $NPID
  rc=$?
  [ $rc = 0 ] || fail "exit code $rc"
  last=$(tail -1 "$WORK"/bin/log/*.log 2>/dev/null | sed 's/.*\]: //')
  [ "$last" = "norreld stopped " ] || fail "last log line '$last'"
}

# 1. No tray host: the window stays on screen, centred. ListenIP chosen, so
#    the list and the MAC text show the veth.
start_norreld "[NORRELD]\nListenIP=198.18.0.5\nWebServerActivate=0\n"
if wait_for shown; then
  sleep 1
  import -window "$(visible_window)" "$OUT/norreld-window.png" && echo "saved $OUT/norreld-window.png"
  eval "$(xdotool getwindowgeometry --shell "$(visible_window)")"
  echo "window ${WIDTH}x${HEIGHT} at $X,$Y on 800x600"
  # Choose the other interface with the mouse and the keys, then Apply: the
  # popup closing over the dialog must not undo the choice.
  w=$(visible_window)
  xdotool mousemove --window "$w" $((WIDTH * 55 / 194)) $((HEIGHT * 19 / 143)) click 1
  sleep 0.5
  xdotool key Down Return
  sleep 0.5
  xdotool mousemove --window "$w" $((WIDTH * 166 / 194)) $((HEIGHT * 129 / 143)) click 1
  sleep 0.5
  grep -q '^ListenIP=198.18.0.6' "$WORK/bin/norreld.conf" || fail "Apply did not take the chosen interface: $(cat "$WORK/bin/norreld.conf")"
else
  fail "window never showed"
fi
stop_norreld

# 2. Web mode with the window: the dialog keeps the main thread, Esc ends it.
start_norreld "[NORRELD]\nListenIP=198.18.0.5\nWebServerActivate=1\nWebServerPort=8080\n"
wait_for shown || fail "web mode: window never showed"
stop_norreld

# 3. Web mode, port 9000 held without sharing: the error box comes up; once
#    it is acknowledged the process ends by itself.
ip netns exec "$NS" python3 -c 'import socket,time
s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); s.bind(("0.0.0.0",9000)); time.sleep(30)' &
HOLDER=$!
PIDS+=($HOLDER)
sleep 0.3
start_norreld "[NORRELD]\nListenIP=198.18.0.5\nWebServerActivate=1\nWebServerPort=8080\n"
box=""
for _ in $(seq 100); do box=$(xdotool search --onlyvisible --name '^Tollivar$' 2>/dev/null | head -1); [ -n "$box" ] && break; sleep 0.1; done
if [ -n "$box" ]; then
  import -window "$box" "$OUT/norreld-error.png" 2>/dev/null
  xdotool key --window "$box" Return 2>/dev/null
  ended=0
  for _ in $(seq 50); do kill -0 $NPID 2>/dev/null || { ended=1; break; }; sleep 0.1; done
  [ $ended = 1 ] || fail "web mode: still running after the channel failure"
  wait $NPID; rc=$?
  [ $rc = 1 ] || fail "web mode failure: exit code $rc (1: the start failed)"
  last=$(tail -1 "$WORK"/bin/log/*.log 2>/dev/null | sed 's/.*\]: //')
  [ "$last" = "norreld stopped " ] || fail "web mode failure: last log line '$last'"
  echo "web mode ended after the channel error"
else
  fail "no error box"
  stop_norreld
fi
kill $HOLDER 2>/dev/null

# 4. With trayer: the window hides into the tray at its first paint.
trayer --edge top --align right --widthtype pixel --width 64 --heighttype pixel --height 32 \
  --transparent false --tint 0x335566 >/dev/null 2>&1 &
PIDS+=($!)
sleep 1
start_norreld "[NORRELD]\nListenIP=198.18.0.5\nWebServerActivate=0\n"
sleep 1.5
if wait_for hidden; then
  echo "window hid into the tray"
else
  fail "window did not hide into the tray"
fi
import -window root -crop 800x40+0+0 "$OUT/norreld-tray.png" 2>/dev/null
# The icon is the one client docked in trayer's panel: double-click its middle.
panel=$(xdotool search --onlyvisible --class trayer 2>/dev/null | head -1)
spot=$(xwininfo -children -id "$panel" 2>/dev/null |
  awk '/^ +0x/ { split($(NF-1), s, "[x+]"); split($NF, a, "+");
                 if (s[1] > 1 && s[2] > 1) print a[2] + int(s[1] / 2), a[3] + int(s[2] / 2) }' | head -1)
if [ -n "$spot" ]; then
  xdotool mousemove $spot click --repeat 2 --delay 60 1
else
  fail "no icon docked in the tray"
fi
if wait_for shown; then
  echo "double-click brought the window back"
else
  fail "double-click did not bring the window back"
fi
stop_norreld

[ $FAILED = 0 ] && echo PASS
exit $FAILED

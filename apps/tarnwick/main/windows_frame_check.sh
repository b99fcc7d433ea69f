#!/bin/sh
# tarnwick.exe's own window frame under wine, on a virtual X server of its own
# with a window manager (openbox): xdotool drags the title bar and presses the
# window buttons, xwininfo and xprop read back what the window system did.
#   windows_frame_check.sh <tarnwick.exe> <wine64> <scratch folder>
# The places are those a headless frame of the 1440 x 900 window lays out:
# the drag point and a point of the left 270 points from the left edge, the
# window buttons' centres from the right edge, all at 22 points down.
set -u
exe=$1 wine=$2 work=$3
drag_x=600 left_zone_x=214 maximize_from_right=70 close_from_right=29 bar_y=22

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
for tool in Xvfb openbox xdotool xwininfo xprop python3; do
  command -v $tool >/dev/null || fail "$tool is needed"
done

rm -rf "$work"
mkdir -p "$work/data" || exit 1
cp "$exe" "$work/" || exit 1
: >"$work/portable.txt"
printf '%s' '{"theme": "velkin", "onboarding": {"dismissed": true}}' >"$work/data/config.json"
cd "$work" || exit 1

Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp 5>display.txt 2>/dev/null &
xvfb=$!
wm='' game=''
cleanup() {
  [ -n "$game" ] && kill "$game" 2>/dev/null
  [ -n "$wm" ] && kill "$wm" 2>/dev/null
  kill "$xvfb" 2>/dev/null
}
trap cleanup EXIT
for _ in $(seq 100); do [ -s display.txt ] && break; sleep 0.1; done
[ -s display.txt ] || fail "Xvfb did not start"
DISPLAY=:$(cat display.txt)
export DISPLAY
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1; done

# No engine, and the release check and mod site ask a port where nothing listens.
QV_ENGINE= QV_RELEASE_API=https://127.0.0.1:9 QV_MOD_SITE=127.0.0.1:9 "$wine" "$work/$(basename "$exe")" >out.txt 2>err.txt &
game=$!

id=''
for _ in $(seq 300); do
  id=$(xdotool search --onlyvisible --name '^Tarnwick$' 2>/dev/null | head -1)
  [ -n "$id" ] && break
  sleep 0.1
done
[ -n "$id" ] || fail "no window named Tarnwick"

# x y width height of the window, once two reads 100 ms apart agree.
geometry() {
  last=''
  for _ in $(seq 30); do
    now=$(xwininfo -id "$id" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4}
      /Width:/ {w=$2} /Height:/ {h=$2} END {print x, y, w, h}')
    [ "$now" = "$last" ] && break
    last=$now
    sleep 0.1
  done
  echo "$now"
}
# The pixel of the screen at (x, y) as RRGGBB.
pixel() { import -window root -crop "1x1+$1+$2" -depth 8 txt:- 2>/dev/null | grep -o '#[0-9A-F]\{6\}' | head -1; }
# Presses at (x, y), moves by (dx, dy) in ten steps and releases, as a hand does.
drag() {
  chain="mousemove $1 $2 sleep 0.15 mousedown 1 sleep 0.15 mousemove $(($1 + $3 / 10)) $(($2 + $4 / 10)) sleep 0.5"
  for k in 2 3 4 5 6 7 8 9 10; do
    chain="$chain mousemove $(($1 + $3 * k / 10)) $(($2 + $4 * k / 10)) sleep 0.05"
  done
  xdotool $chain sleep 0.15 mouseup 1
}
click() { xdotool mousemove "$1" "$2" sleep 0.2 mousedown 1 sleep 0.15 mouseup 1; }
state_once() {  # waits up to 5 s for _NET_WM_STATE to hold $1 (or, with "not", not to)
  for _ in $(seq 100); do
    s=$(xprop -id "$id" _NET_WM_STATE)
    case "$s" in *"$1"*) [ "${2:-}" != not ] && break ;; *) [ "${2:-}" = not ] && break ;; esac
    sleep 0.05
  done
  echo "$s"
}

xdotool windowmove --sync "$id" 150 40
for _ in $(seq 150); do [ "$(pixel 850 70)" = "#0A0B0D" ] && break; sleep 0.2; done
[ "$(pixel 850 70)" = "#0A0B0D" ] || fail "the window never drew its title bar"

set -- $(geometry)
x=$1 y=$2 w=$3 h=$4
[ "$w $h" = "1440 900" ] || fail "the window is $w x $h, not 1440 x 900"
drag $((x + drag_x)) $((y + bar_y)) 120 50
set -- $(geometry)
[ "$1 $2" = "$((x + 120)) $((y + 50))" ] || fail "a title-bar drag by 120, 50 from $x, $y left the window at $1, $2"
echo "drag: moved from $x,$y to $1,$2"
x=$1 y=$2
drag $((x + left_zone_x)) $((y + bar_y)) 100 60
set -- $(geometry)
[ "$1 $2" = "$x $y" ] || fail "a drag left of the drag area moved the window to $1, $2"

# Wine hands a frameless window that covers the screen to the window manager
# as full screen rather than maximised: either state counts.
close_pixel=$(pixel $((x + w - close_from_right)) $((y + bar_y)))
click $((x + w - maximize_from_right)) $((y + bar_y))
s=$(state_once _NET_WM_STATE_)
case "$s" in *MAXIMIZED_VERT*MAXIMIZED_HORZ* | *MAXIMIZED_HORZ*MAXIMIZED_VERT* | *FULLSCREEN*) ;; *) fail "Maximize: $s" ;; esac
set -- $(geometry)
[ "$3 $4" = "1920 1080" ] || fail "maximised, the window is $3 x $4"
echo "Maximize: $s; $3 x $4"
# Restore is pressed once the window shows its frame at the new size, as a hand would.
for _ in $(seq 50); do [ "$(pixel $((1920 - close_from_right)) $bar_y)" = "$close_pixel" ] && break; sleep 0.1; done
click $((1920 - maximize_from_right)) $bar_y
s=$(state_once _NET_WM_STATE_ not)
set -- $(geometry)
[ "$1 $2 $3 $4" = "$x $y $w $h" ] || fail "restored, the window is at $1 $2 $3 $4, not $x $y $w $h ($s)"

before=$(date -r data/config.json +%s%N)
click $((x + w - close_from_right)) $((y + bar_y))
for _ in $(seq 200); do kill -0 "$game" 2>/dev/null || break; sleep 0.1; done
kill -0 "$game" 2>/dev/null && fail "Close did not end the program"
wait "$game"
code=$?
game=''
[ "$code" = 0 ] || fail "Close: exit $code ($(cat err.txt))"
after=$(date -r data/config.json +%s%N)
[ "$after" != "$before" ] || fail "config.json was not saved"
keys=$(python3 -c "import json,sys; c=json.load(open(sys.argv[1])); print(c['theme'], c['onboarding']['dismissed'], len(c) > 2)" data/config.json)
[ "$keys" = "velkin True True" ] || fail "config.json after Close: $keys"
echo "Close: exit 0, config.json saved"
cd / && rm -rf "$work"

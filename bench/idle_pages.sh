#!/usr/bin/env bash
# Every page of the launcher window at rest, under Xvfb: frames presented,
# frames that came within 0.5 s of the one before, and CPU used over 10 idle
# seconds. The program starts on the page (--page), its start-up checks end
# (no child process for 3 s), the pointer rests on the page's left margin,
# where nothing reacts to it, and the start-up toasts expire first. At rest
# a page draws the strip clock's one frame a second and nothing else.
# Usage: taskset -c 8-11 xvfb-run -a -s "-screen 0 1920x1080x24" bench/idle_pages.sh [build-dir] [WxH]
# PAGES="overview cheats" measures those pages alone.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
size=${2:-1440x900}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$build/apps/tarnwick/tarnwick" "$work/"
mkdir -p "$work/data" && touch "$work/portable.txt"
echo '{"onboarding": {"dismissed": true}}' >"$work/data/config.json"
cd "$work"
hz=$(getconf CLK_TCK)
echo "idle over 10 s at $size, load $(cut -d' ' -f1-3 /proc/loadavg):"
printf '%-16s %7s %7s %8s\n' page frames close "CPU ms"
all="overview game-setup saves mods cheats recompilation graphics audio controls appearance diagnostics
  troubleshooter game-log about requirements"
for page in ${PAGES:-$all}; do
  out=$(python3 "$here/x_frames.py" start ./tarnwick --page "$page")
  pid=$(sed -n 2p <<<"$out")
  id=$(xdotool search --pid "$pid" --onlyvisible --name '^Tarnwick$' | head -1)
  xdotool windowsize --sync "$id" "${size%x*}" "${size#*x}" windowmove --sync "$id" 0 0
  waited=0 quiet=0
  while [ "$quiet" -lt 3 ] && [ "$waited" -lt 120 ]; do
    sleep 1
    waited=$((waited + 1))
    if [ -n "$(ps --ppid "$pid" -o pid= || true)" ]; then quiet=0; else quiet=$((quiet + 1)); fi
  done
  xdotool mousemove --window "$id" 228 $(( ${size#*x} - 260 ))
  sleep 6  # longer than a toast lives
  ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
  before=$(ticks)
  read -r frames close <<<"$(python3 "$here/x_frames.py" count "$id" 10 --close)"
  after=$(ticks)
  printf '%-16s %7s %7s %8s\n' "$page" "$frames" "$close" $(( (after - before) * 1000 / hz ))
  kill "$pid"
  while [ -e "/proc/$pid" ]; do sleep 0.1; done  # not our child: gone once its entry is
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

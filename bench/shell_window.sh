#!/usr/bin/env bash
# The launcher window's start-up and idle figures, under Xvfb:
#   start-up: from starting the program to its window being viewable
#             (the first frame follows at once), median of 5 runs;
#   idle CPU: CPU seconds the process uses over 10 s with nothing to do: after
#             the start-up checks have ended (no child process for 3 s: their
#             spinners ask for a frame each frame), the pointer has come to
#             rest over a rail button and the last toast has expired.
# Usage: xvfb-run -a bench/shell_window.sh [build-dir]
set -euo pipefail
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$build/apps/tarnwick/tarnwick" "$work/"
mkdir -p "$work/data" && touch "$work/portable.txt"
cd "$work"
ms=()
for i in 1 2 3 4 5; do
  start=$(date +%s%N)
  ./tarnwick & pid=$!
  until xwininfo -name Tarnwick 2>/dev/null | grep -q IsViewable; do sleep 0.005; done
  ms+=($(( ($(date +%s%N) - start) / 1000000 )))
  if [ "$i" -lt 5 ]; then kill "$pid"; wait "$pid" || true; fi
done
echo "start-up to viewable window (ms): ${ms[*]}; median $(printf '%s\n' "${ms[@]}" | sort -n | sed -n 3p)"
waited=0 quiet=0
while [ "$quiet" -lt 3 ] && [ "$waited" -lt 180 ]; do
  sleep 1
  waited=$((waited + 1))
  if [ -n "$(ps --ppid "$pid" -o pid= || true)" ]; then quiet=0; else quiet=$((quiet + 1)); fi
done
echo "start-up checks ended after about $((waited - quiet)) s"
if command -v xdotool >/dev/null; then
  id=$(xdotool search --onlyvisible --name '^Tarnwick$' | head -1)
  xdotool mousemove --window "$id" 40 200  # over the rail: a hover that fades
fi
sleep 6  # longer than a toast lives
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
before=$(ticks)
sleep 10
after=$(ticks)
hz=$(getconf CLK_TCK)
echo "idle CPU over 10 s: $(( (after - before) * 1000 / hz )) ms"
kill "$pid"; wait "$pid" || true

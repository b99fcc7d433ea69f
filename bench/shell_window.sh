#!/usr/bin/env bash
# The launcher window's start-up and idle figures, under Xvfb:
#   start-up: from starting the program to its window being mapped, and to
#             the first frame that window shows (its title bar painted, read
#             back from the X server), median of 5 runs, and the gap between
#             the two (an unpainted window on the screen);
#   idle:     frames presented and CPU seconds used over 10 s with nothing to
#             do: after the start-up checks have ended (no child process for
#             3 s: their spinners ask for a frame each frame), the pointer has
#             come to rest over a rail button and the last toast has expired.
# Usage: xvfb-run -a -s "-screen 0 1920x1080x24" bench/shell_window.sh [build-dir]
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$build/apps/tarnwick/tarnwick" "$work/"
mkdir -p "$work/data" && touch "$work/portable.txt"
cd "$work"
maps=() frames=() gaps=()
for i in 1 2 3 4 5; do
  out=$(python3 "$here/x_frames.py" start ./tarnwick)
  read -r map frame <<<"$(sed -n 1p <<<"$out")"
  pid=$(sed -n 2p <<<"$out")
  maps+=("$map") frames+=("$frame") gaps+=($((frame - map)))
  if [ "$i" -lt 5 ]; then kill "$pid"; wait "$pid" 2>/dev/null || true; fi
done
median() { printf '%s\n' "$@" | sort -n | sed -n 3p; }
echo "start-up to mapped window (ms): ${maps[*]}; median $(median "${maps[@]}")"
echo "start-up to first frame shown (ms): ${frames[*]}; median $(median "${frames[@]}")"
echo "mapped but unpainted (ms): ${gaps[*]}; median $(median "${gaps[@]}")"
waited=0 quiet=0
while [ "$quiet" -lt 3 ] && [ "$waited" -lt 180 ]; do
  sleep 1
  waited=$((waited + 1))
  if [ -n "$(ps --ppid "$pid" -o pid= || true)" ]; then quiet=0; else quiet=$((quiet + 1)); fi
done
echo "start-up checks ended after about $((waited - quiet)) s"
id=$(xdotool search --onlyvisible --name '^Tarnwick$' | head -1)
xdotool mousemove --window "$id" 40 200  # over the rail: a hover that fades
sleep 6  # longer than a toast lives
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
before=$(ticks)
idle_frames=$(python3 "$here/x_frames.py" count "$id" 10)
after=$(ticks)
hz=$(getconf CLK_TCK)
echo "idle over 10 s: $idle_frames frames, $(( (after - before) * 1000 / hz )) ms CPU"
kill "$pid"; wait "$pid" 2>/dev/null || true

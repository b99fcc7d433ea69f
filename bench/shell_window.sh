#!/usr/bin/env bash
# The launcher window's start-up and idle figures, under Xvfb:
#   start-up: from starting the program to its window being viewable
#             (the first frame follows at once), median of 5 runs;
#   idle CPU: CPU seconds the process uses over 10 s with nothing to do.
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
sleep 5  # let start-up work and toasts finish
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
before=$(ticks)
sleep 10
after=$(ticks)
hz=$(getconf CLK_TCK)
echo "idle CPU over 10 s: $(( (after - before) * 1000 / hz )) ms"
kill "$pid"; wait "$pid" || true

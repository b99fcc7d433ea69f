#!/bin/sh
# Runs a Windows program under wine with its output in files, then passes the
# output and the exit code on. A process wine starts on the program's behalf
# (its desktop, a service) inherits the program's standard handles and can
# outlive it; with a pipe there, ctest would wait for it until its timeout.
# A prefix has one desktop process, made for the display of the program that
# started it. A windowed program that meets the desktop of a window-free one
# (no display) cannot make a window ("Failed to create helper window"): it
# waits, up to a minute, for that desktop to end, as it does a few seconds
# after its last program.
foreign_desktop() {
  for cmdline in $(grep -las 'explorer\.exe./desktop' /proc/[0-9]*/cmdline); do
    vars=$(tr '\0' '\n' <"${cmdline%cmdline}environ" 2>/dev/null) || continue
    printf '%s\n' "$vars" | grep -qxF "WINEPREFIX=${WINEPREFIX:-$HOME/.wine}" || continue
    printf '%s\n' "$vars" | grep -qxF "DISPLAY=$DISPLAY" || return 0
  done
  return 1
}
if [ -n "${DISPLAY:-}" ]; then
  tries=0
  while foreign_desktop && [ $tries -lt 300 ]; do
    sleep 0.2
    tries=$((tries + 1))
  done
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/qv-wine-run.XXXXXX") || exit 125
/usr/lib/wine/wine64 "$@" >"$dir/out" 2>"$dir/err"
code=$?
cat "$dir/out"
cat "$dir/err" >&2
rm -rf "$dir"
exit $code

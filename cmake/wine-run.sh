#!/bin/sh
# Runs a Windows program under wine with its output in files, then passes the
# output and the exit code on. A process wine starts on the program's behalf
# (its desktop, a service) inherits the program's standard handles and can
# outlive it; with a pipe there, ctest would wait for it until its timeout.
dir=$(mktemp -d "${TMPDIR:-/tmp}/qv-wine-run.XXXXXX") || exit 125
/usr/lib/wine/wine64 "$@" >"$dir/out" 2>"$dir/err"
code=$?
cat "$dir/out"
cat "$dir/err" >&2
rm -rf "$dir"
exit $code

#!/usr/bin/env bash
# Builds everything with the address and undefined-behaviour sanitizers into
# build-asan/ (benchmarks left out: their figures mean nothing there) and runs
# every test under them, the gui and vulkan labels under a virtual X server when
# there is no display. Not part of CI: a full run takes well over an hour.
#
# Any report ends its process with an error. Reports are also written to
# build-asan/sanitizer-reports/, which must stay empty: a child process whose
# exit status its test does not look at still fails the run that way.
# Third-party leaks and faults are named in scripts/sanitize/*.supp.
# QV_JOBS sets the number of parallel compilers and tests (default 3); further
# arguments go to each ctest run (e.g. -R Cheat).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
export QV_BUILD_DIR=${QV_BUILD_DIR:-build-asan}
export QV_JOBS=${QV_JOBS:-3}
scripts/build.sh -DQV_SANITIZE=ON -DQV_BUILD_BENCH=OFF
build_dir=$QV_BUILD_DIR
. scripts/loopback-only.sh  # no test reaches past loopback
reports=$root/$build_dir/sanitizer-reports
rm -rf "$reports" "$root/$build_dir"/sanitizer-notes.*
mkdir -p "$reports"
supp=$root/scripts/sanitize
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:check_initialization_order=1:log_path=$reports/asan"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"

status=0
args=("$@")
# The tests of one window label, under a virtual X server when there is no display.
window_tests() {
  ctest --test-dir "$build_dir" -N -L "$1" "${args[@]}" | grep -q 'Total Tests: [1-9]' || return 0
  local run=("${loopback_only[@]}" ctest --test-dir "$build_dir" --output-on-failure -j "$QV_JOBS" -L "$1" "${args[@]}")
  if [ -n "${DISPLAY:-}" ]; then
    "${run[@]}"
  else
    xvfb-run -a -s "-screen 0 1920x1080x24" "${run[@]}"
  fi
}
"${loopback_only[@]}" ctest --test-dir "$build_dir" --output-on-failure -j "$QV_JOBS" -LE 'gui|vulkan' "$@" || status=$?
window_tests gui || status=$?
# The Vulkan tests unwind each allocation in full, which is slower: a leak of
# the Vulkan driver is otherwise recorded with the driver's frames alone, and
# the driver is unloaded before the report, so no suppression could name it.
ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0" window_tests vulkan || status=$?
# LeakSanitizer notes a thread it could not stop because it was exiting during
# the check; that file (or an empty one) holds no finding, so it is shown and set aside.
for f in "$reports"/*; do
  [ -e "$f" ] || continue
  if ! grep -qv '^==[0-9]*==Unable to get registers from thread [0-9]*\.$' "$f"; then
    echo "note, not a report: $(basename "$f"): $(cat "$f")" >&2
    mv "$f" "$root/$build_dir/sanitizer-notes.$(basename "$f")"
  fi
done
if [ -n "$(ls -A "$reports")" ]; then
  echo "sanitizer reports in $reports:" >&2
  for f in "$reports"/*; do
    echo "== $f" >&2
    cat "$f" >&2
  done
  status=1
fi
exit $status

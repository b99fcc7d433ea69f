#!/usr/bin/env bash
# Builds, then runs every test through ctest. Tests labelled gui or vulkan run
# under a virtual X server when there is no display. Before that it cross-builds
# for Windows and runs the window-free tests under wine (QV_SKIP_WINDOWS=1 leaves that out).
# QV_JOBS sets the number of parallel compilers and tests (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
# No test reaches past loopback: in the tests' environment a request for any
# other host goes to a proxy port where nothing listens and fails at once.
. scripts/loopback-only.sh
build_dir=${QV_BUILD_DIR:-build}
jobs=${QV_JOBS:-$(nproc)}
status=0
# The same sources cross-built for Windows, their window-free tests run under wine.
if [ "${QV_SKIP_WINDOWS:-0}" != "1" ]; then
  scripts/build-windows.sh --test || status=$?
fi
"${loopback_only[@]}" ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" -LE 'gui|vulkan' || status=$?
if ctest --test-dir "$build_dir" -N -L 'gui|vulkan' | grep -q 'Total Tests: [1-9]'; then
  if [ -n "${DISPLAY:-}" ]; then
    "${loopback_only[@]}" ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" -L 'gui|vulkan' || status=$?
  else
    xvfb-run -a -s "-screen 0 1920x1080x24" \
      "${loopback_only[@]}" ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" -L 'gui|vulkan' || status=$?
  fi
fi
exit $status

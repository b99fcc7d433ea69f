#!/usr/bin/env bash
# Installs dependencies, configures (Ninja, RelWithDebInfo, build/) and builds.
# Extra arguments go to cmake's configure step (e.g. -DQV_SANITIZE=ON). QV_JOBS sets the
# number of parallel compilers (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build_dir=${QV_BUILD_DIR:-build}
# ccache keeps compiled objects outside the clone (~/.cache/ccache); paths under the
# clone are hashed relative to it, so other clones share them.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
  # Compiles through a precompiled header are cached only with these.
  export CCACHE_SLOPPINESS=pch_defines,time_macros
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # A build folder configured before without it is configured again.
  grep -q '^CMAKE_CXX_COMPILER_LAUNCHER:[A-Z]*=ccache$' "$build_dir/CMakeCache.txt" 2>/dev/null || rm -f "$build_dir/build.ninja"
fi
if [ ! -f "$build_dir/build.ninja" ] || [ $# -gt 0 ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
fi
cmake --build "$build_dir" --parallel "${QV_JOBS:-$(nproc)}"

#!/usr/bin/env bash
# Installs dependencies, configures (Ninja, RelWithDebInfo, build/) and builds.
# Extra arguments go to cmake's configure step (e.g. -DQV_SANITIZE=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build_dir=${QV_BUILD_DIR:-build}
if [ ! -f "$build_dir/build.ninja" ] || [ $# -gt 0 ]; then
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
fi
cmake --build "$build_dir" --parallel "$(nproc)"

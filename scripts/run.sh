#!/usr/bin/env bash
# Builds, then starts the launcher.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
build_dir=${QV_BUILD_DIR:-build}
launcher="$build_dir/apps/tarnwick/tarnwick"
if [ -x "$launcher" ]; then
  exec "$launcher" "$@"
fi
echo "The launcher is not built yet. Built so far:"
find "$build_dir" -maxdepth 3 -name '*.a' -printf '  %P\n' | sort
echo "Run the tests with: scripts/test.sh"

#!/bin/sh
# Builds one libFuzzer target with clang 16 (address and undefined-behaviour
# sanitizers), writes its seed corpus and runs it for a while (not part of CI).
#   scripts/fuzz.sh TARGET [SECONDS]     e.g. scripts/fuzz.sh format_fuzz 600
# Targets: format_fuzz nso_fuzz npdm_fuzz exefs_fuzz nx_fuzz nup_fuzz settings_fuzz module_fuzz
# task_log_fuzz patch_fuzz.
# Findings (crash-*, leak-*, timeout-*) are written to build-fuzz/findings/TARGET.
set -eu
target=${1:?usage: scripts/fuzz.sh TARGET [SECONDS]}
seconds=${2:-600}
cd "$(dirname "$0")/.."
build=build-fuzz
if [ ! -f "$build/build.ninja" ]; then
  # GNU ld: lld cannot take musl's math objects out of an archive alone (the runtime's relocatable object).
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DQV_FUZZ=ON -DQV_SANITIZE=ON \
    -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF -DCMAKE_LINKER=/usr/bin/ld
fi
cmake --build "$build" -j3 --target "$target"
program=$(find "$build" -type f -name "$target" -perm -u+x | head -n 1)
corpus=$build/corpus/$target
findings=$build/findings/$target
mkdir -p "$corpus" "$findings"
QV_FUZZ_SEEDS=$corpus "$program" -runs=0 "$corpus"
exec "$program" "$corpus" -max_total_time="$seconds" -artifact_prefix="$findings/" -print_final_stats=1

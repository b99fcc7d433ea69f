#!/usr/bin/env bash
# Cross-builds the Windows programs (tarnwick.exe and the test executables) into build-windows/.
# The libraries they need come from scripts/windows-deps.sh (built once per machine, outside the clone).
# With --test, also runs the test suites that need no window under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-windows
jobs=${QV_JOBS:-$(nproc)}

run_tests=0
[ "${1:-}" = "--test" ] && run_tests=1

# Tools: the cross compiler, wine, what `apt-get source` needs, and what the launcher
# program's checks under wine use (file, Xvfb, Mesa's OpenGL, a font).
need=()
for p in g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 dpkg-dev cmake ninja-build ccache \
  file xvfb xauth libgl1-mesa-dri fonts-dejavu-core; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing: ${need[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

toolchain=$root/cmake/toolchain-mingw64.cmake
export WINEPREFIX=$out/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

prefix=$(QV_JOBS=$jobs scripts/windows-deps.sh)

# Wine runs the tests, and a program of the build itself (the launcher's header art is drawn
# at build time).
if [ ! -d "$WINEPREFIX" ]; then
  /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -w  # the prefix's first server must be gone before ours starts
fi
# One wineserver for the whole run: started per program, it costs seconds each.
# Its helper services start with the first program and keep that program's
# output open, so the first one is neither a build step nor a test (ninja and
# ctest would wait for them).
/usr/lib/wine/wineserver -p 2>/dev/null || true  # or the one still running for this prefix
trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
/usr/lib/wine/wine64 cmd.exe /c exit 0 </dev/null >/dev/null 2>&1 || true

export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=
# Paths found in an older prefix stay in CMake's cache: a new prefix starts it afresh.
if [ -f "$out/CMakeCache.txt" ] && ! awk -v p="$prefix" \
  '/^QV_WINDOWS_PREFIX:/ { sub(/^[^=]*=/, ""); found = ($0 == p) } END { exit !found }' "$out/CMakeCache.txt"; then
  rm -f "$out/CMakeCache.txt"
fi
# ccache keeps compiled objects outside the clone; paths under the clone are hashed
# relative to it, so other clones share them.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
  # Compiles through a precompiled header are cached only with these.
  export CCACHE_SLOPPINESS=pch_defines,time_macros
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DQV_WINDOWS_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" -DQV_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$out" --parallel "$jobs"

if [ $run_tests -eq 1 ]; then
  . scripts/loopback-only.sh
  "${loopback_only[@]}" ctest --test-dir "$out" --output-on-failure -j "$jobs" -LE 'gui|vulkan|oracle|fixtures|e2e'
fi

#!/usr/bin/env bash
# Cross-builds the Windows programs (tarnwick.exe and the test executables) into build-windows/.
# The libraries they need are built from Debian's own source packages into build-windows/deps/.
# With --test, also runs the test suites that need no window under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-windows
deps=$out/deps
prefix=$deps/prefix
jobs=$(nproc)

run_tests=0
[ "${1:-}" = "--test" ] && run_tests=1

# Tools: the cross compiler, wine, what `apt-get source` needs, and what the launcher
# program's checks under wine use (file, Xvfb, Mesa's OpenGL, a font).
need=()
for p in g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 dpkg-dev cmake ninja-build \
  file xvfb xauth libgl1-mesa-dri fonts-dejavu-core; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing: ${need[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

toolchain=$root/cmake/toolchain-mingw64.cmake
export WINEPREFIX=$out/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

# Source packages through a private apt configuration, so the system's own sources stay untouched.
fetch_sources() {
  local apt=$deps/apt
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$deps/src"
  local mirror
  mirror=$(grep -h -m1 -oE 'https?://[^ ]+/debian/?$' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null | head -1 || true)
  mirror=${mirror:-http://deb.debian.org/debian}
  local suite
  suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  echo "deb-src ${mirror%/} $suite main" >"$apt/sources.list"
  local opts=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o APT::Sandbox::User=root -qq)
  apt-get "${opts[@]}" update
  (cd "$deps/src" && apt-get "${opts[@]}" source "$@" >/dev/null)
}

# build_dep <source package> <source subfolder holding CMakeLists.txt> <cmake options...>
build_dep() {
  local pkg=$1 sub=$2
  shift 2
  [ -f "$deps/done-$pkg" ] && return 0
  local dir
  dir=$(find "$deps/src" -maxdepth 1 -type d -name "$pkg-*" | head -1)
  echo "Building $pkg for Windows"
  cmake -S "$dir/$sub" -B "$deps/build-$pkg" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_CROSSCOMPILING_EMULATOR= "$@" >/dev/null
  cmake --build "$deps/build-$pkg" --parallel "$jobs" >/dev/null
  cmake --install "$deps/build-$pkg" >/dev/null
  touch "$deps/done-$pkg"
}

# musl's math functions for the guest (libs/qv-boot): Debian's musl source compiled the
# way musl's own build compiles it for x86_64 (its C variants; the assembly files are
# long double only), into an archive that libs/qv-boot/crt/musl_math.cmake takes the
# needed members from. The generic fenv.c stands in for the assembly one: the
# functions always run in round-to-nearest, which is all its fegetround reports.
build_musl_math() {
  [ -f "$deps/done-musl" ] && return 0
  local dir
  dir=$(find "$deps/src" -maxdepth 1 -type d -name "musl-*" | head -1)
  local b=$deps/build-musl
  echo "Building musl's math functions for Windows"
  rm -rf "$b"
  mkdir -p "$b/include/bits" "$b/o" "$prefix/lib"
  # musl's x86_64 types take long as 64 bits; on Windows it has 32, so the 64-bit types name long long.
  sed -f "$dir/tools/mkalltypes.sed" "$dir/arch/x86_64/bits/alltypes.h.in" "$dir/include/alltypes.h.in" |
    sed -e 's/^#define _Addr long$/#define _Addr long long/' -e 's/^#define _Int64 long$/#define _Int64 long long/' \
      -e 's/^#define _Reg long$/#define _Reg long long/' -e 's/^#define __LONG_MAX .*/#define __LONG_MAX 0x7fffffffL/' \
      >"$b/include/bits/alltypes.h"
  grep -q '^#define _Int64 long long$' "$b/include/bits/alltypes.h"
  local flags=(-std=c99 -nostdinc -ffreestanding -fexcess-precision=standard -frounding-math -O2
    -fno-stack-protector -D_XOPEN_SOURCE=700 -D__may_alias__= -w -I"$dir/arch/x86_64" -I"$dir/arch/generic"
    -I"$dir/src/include" -I"$dir/src/internal" -I"$b/include" -I"$dir/include")
  local f n src
  for f in "$dir"/src/math/*.c "$dir/src/fenv/fenv.c"; do
    n=$(basename "$f" .c)
    src=$f
    [ -f "$dir/src/math/x86_64/$n.c" ] && src=$dir/src/math/x86_64/$n.c
    [ -f "$dir/src/math/x86_64/$n.s" ] && continue
    x86_64-w64-mingw32-gcc "${flags[@]}" -c "$src" -o "$b/o/$n.o"
  done
  rm -f "$prefix/lib/libmusl_math.a"
  x86_64-w64-mingw32-ar rcs "$prefix/lib/libmusl_math.a" "$b"/o/*.o
  touch "$deps/done-musl"
}

# The launcher window's libraries: GLFW (its Win32 backend, WGL), then stb and
# Dear ImGui compiled as Debian's packaging compiles them (ImGui over stb's
# rectangle packer and font rasteriser), but only the parts the launcher uses:
# stb's image reader and writer and its font code, ImGui's core, the
# std::string helpers and the sources of the GLFW and OpenGL3 backends (built
# by our own CMake, as on Linux).
# compile_all <compiler> <object folder> <flags...> -- <sources...>: in parallel.
compile_all() {
  local cc=$1 o=$2
  shift 2
  local flags=()
  while [ "$1" != "--" ]; do flags+=("$1"); shift; done
  shift
  local pids=() f
  for f in "$@"; do
    "$cc" "${flags[@]}" -c "$f" -o "$o/$(basename "${f%.*}").o" &
    pids+=($!)
  done
  for f in "${pids[@]}"; do wait "$f"; done
}

build_stb() {
  [ -f "$deps/done-libstb" ] && return 0
  local dir b=$deps/build-libstb n
  dir=$(find "$deps/src" -maxdepth 1 -type d -name "libstb-*" | head -1)
  echo "Building stb for Windows"
  rm -rf "$b"
  mkdir -p "$b" "$prefix/include/stb" "$prefix/lib/pkgconfig"
  for n in stb_image stb_image_write; do
    printf '#define %s_IMPLEMENTATION\n#include "%s.h"\n' "${n^^}" "$n" >"$b/$n.c"
  done
  compile_all x86_64-w64-mingw32-gcc-posix "$b" -O2 -fwrapv -w -I"$dir" -- \
    "$b/stb_image.c" "$b/stb_image_write.c" "$dir/stb_rect_pack_truetype.c"
  rm -f "$prefix/lib/libstb.a"
  x86_64-w64-mingw32-ar rcs "$prefix/lib/libstb.a" "$b"/*.o
  for n in stb_image stb_image_write stb_rect_pack stb_truetype; do cp "$dir/$n.h" "$prefix/include/stb/"; done
  sed "s|@prefix@|$prefix|; s|@libdir@|lib|; s|@includedir@|include/stb|" "$dir/stb.pc.in" >"$prefix/lib/pkgconfig/stb.pc"
  touch "$deps/done-libstb"
}

build_imgui() {
  [ -f "$deps/done-imgui" ] && return 0
  local dir b=$deps/build-imgui f
  dir=$(find "$deps/src" -maxdepth 1 -type d -name "imgui-*" | head -1)
  echo "Building Dear ImGui for Windows"
  rm -rf "$b"
  mkdir -p "$b" "$prefix/include/imgui/backends" "$prefix/share/imgui/backends" "$prefix/lib/pkgconfig"
  compile_all x86_64-w64-mingw32-g++-posix "$b" -O2 -w -I"$dir" -I"$prefix/include" \
    -DIMGUI_DISABLE_STB_RECT_PACK_IMPLEMENTATION '-DIMGUI_STB_RECT_PACK_FILENAME=<stb/stb_rect_pack.h>' \
    -DIMGUI_DISABLE_STB_TRUETYPE_IMPLEMENTATION '-DIMGUI_STB_TRUETYPE_FILENAME=<stb/stb_truetype.h>' -- \
    "$dir/imgui.cpp" "$dir/imgui_draw.cpp" "$dir/imgui_tables.cpp" "$dir/imgui_widgets.cpp" \
    "$dir/misc/cpp/imgui_stdlib.cpp"
  rm -f "$prefix/lib/libimgui.a"
  x86_64-w64-mingw32-ar rcs "$prefix/lib/libimgui.a" "$b"/*.o
  cp "$dir"/*.h "$dir/misc/cpp/imgui_stdlib.h" "$prefix/include/imgui/"
  for f in imgui_impl_glfw imgui_impl_opengl3; do
    cp "$dir/backends/$f.h" "$prefix/include/imgui/backends/"
    cp "$dir/backends/$f.cpp" "$prefix/share/imgui/backends/"
  done
  cp "$dir/backends/imgui_impl_opengl3_loader.h" "$prefix/include/imgui/backends/"
  sed "s|@prefix@|$prefix|; s|@libdir@|lib|; s|@includedir@|include/imgui|; s|@version@|1.86|" \
    "$dir/imgui.pc.in" >"$prefix/lib/pkgconfig/imgui.pc"
  touch "$deps/done-imgui"
}

# libopus (the guest's Opus packets in libs/qv-boot) with its own configure script: the
# CMake files of its 1.3.1 release lack a file they include. The stack protector and
# _FORTIFY_SOURCE (which configure would add) are off, since on mingw both need libssp
# in every program that links the library.
build_opus() {
  [ -f "$deps/done-opus" ] && return 0
  local dir
  dir=$(find "$deps/src" -maxdepth 1 -type d -name "opus-*" | head -1)
  local b=$deps/build-opus
  echo "Building opus for Windows"
  rm -rf "$b"
  mkdir -p "$b"
  (cd "$b" && "$dir/configure" --host=x86_64-w64-mingw32 --prefix="$prefix" --disable-shared --enable-static \
    --disable-doc --disable-extra-programs --disable-stack-protector CC=x86_64-w64-mingw32-gcc-posix \
    CFLAGS="-O2 -w -D_FORTIFY_SOURCE=0" >/dev/null &&
    make -j "$jobs" >/dev/null && make install >/dev/null)
  touch "$deps/done-opus"
}

packages=(fmtlib libzstd lz4 googletest musl glfw3 libstb imgui opus)
missing=()
for p in "${packages[@]}"; do [ -f "$deps/done-$p" ] || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  rm -rf "$deps/src"
  fetch_sources "${missing[@]}"
fi
build_dep fmtlib . -DFMT_TEST=OFF -DFMT_DOC=OFF
build_dep libzstd build/cmake -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON
build_dep lz4 build/cmake -DLZ4_BUILD_CLI=OFF -DLZ4_BUILD_LEGACY_LZ4C=OFF
build_dep googletest . -Dgtest_disable_pthreads=OFF
build_opus
build_musl_math
build_dep glfw3 . -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF
build_stb
build_imgui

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
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DQV_WINDOWS_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" -DQV_BUILD_BENCH=OFF >/dev/null
cmake --build "$out" --parallel "$jobs"

if [ $run_tests -eq 1 ]; then
  ctest --test-dir "$out" --output-on-failure -j "$jobs" -LE 'gui|vulkan|oracle|fixtures|e2e'
fi

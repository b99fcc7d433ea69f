#!/usr/bin/env bash
# Builds the libraries the Windows programs link, from Debian's own source packages
# cross-compiled with mingw-w64, once per machine into a folder outside the clone,
# and prints that folder's prefix (progress goes to stderr).
#
# The folder is ${XDG_CACHE_HOME:-~/.cache}/tarnwick/windows-deps/KEY (QV_WINDOWS_DEPS_CACHE
# overrides the parent), KEY a digest of what decides the result: the source package
# versions apt-get source fetches, the cross compilers, the toolchain file and this
# script. Anything new gives a new key and a new build. A build happens in a scratch
# folder renamed to KEY only when complete, so a killed build never leaves a half cache.
# scripts/build-windows.sh installs the tools it needs (mingw-w64, dpkg-dev, cmake, ninja).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${QV_JOBS:-$(nproc)}
toolchain=$root/cmake/toolchain-mingw64.cmake
cache=${QV_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick/windows-deps}
packages=(fmtlib libzstd lz4 googletest musl glfw3 libstb imgui opus pugixml zlib libzip)

say() { echo "$*" >&2; }

mkdir -p "$cache"
# One run at a time per cache: a second one waits, then finds the first one's result.
exec 9>"$cache/lock"
if ! flock -n 9; then
  say "Waiting for another build of the Windows libraries"
  flock 9
fi

# Source packages through a private apt configuration, so the system's own sources
# stay untouched; its lists stay in the cache for the next clone.
apt=$cache/apt
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
mirror=$(grep -h -m1 -oE 'https?://[^ ]+/debian/?$' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null | head -1 || true)
mirror=${mirror:-http://deb.debian.org/debian}
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
echo "deb-src ${mirror%/} $suite main" >"$apt/sources.list"
apt_opts=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o APT::Sandbox::User=root
  -o DPkg::Lock::Timeout=600 -qq)
if ! apt-get "${apt_opts[@]}" update >&2; then
  # Offline: the lists of the last update still name what a build would fetch.
  compgen -G "$apt/lists/*Sources*" >/dev/null || { say "apt-get update failed and no source lists are cached"; exit 1; }
  say "apt-get update failed; using the source lists of the last update"
fi
dscs=$(apt-get "${apt_opts[@]}" source --print-uris "${packages[@]}" | awk '$2 ~ /\.dsc$/ { print $2, $4 }')
[ "$(wc -l <<<"$dscs")" -eq ${#packages[@]} ] || { say "apt-get source did not name every package: $dscs"; exit 1; }

key_text=$(
  echo "$dscs"
  x86_64-w64-mingw32-g++-posix --version | head -1
  x86_64-w64-mingw32-gcc-posix --version | head -1
  x86_64-w64-mingw32-gcc --version | head -1
  dpkg-query -W -f='${Package} ${Version}\n' g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix \
    gcc-mingw-w64-x86-64-win32 mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 2>/dev/null || true
  echo "toolchain $(sha256sum <"$toolchain" | cut -d' ' -f1)"
  echo "script $(sha256sum <"$root/scripts/windows-deps.sh" | cut -d' ' -f1)"
)
key=$(sha256sum <<<"$key_text" | cut -c1-16)
final=$cache/$key
if [ -d "$final" ]; then
  echo "$final/prefix"
  exit 0
fi

say "Building the Windows libraries into $final"
# The scratch folder has one fixed name (the lock keeps it ours), so compiler caching
# sees the same paths in every build; a killed build's leftovers go first.
work=$cache/.build
rm -rf "$work"
trap 'rm -rf "$work"' EXIT
src=$work/src
prefix=$work/prefix
mkdir -p "$src" "$prefix"
(cd "$src" && apt-get "${apt_opts[@]}" source "${packages[@]}" >/dev/null)

# ccache speeds a rebuild whose key changed but whose sources did not.
launch=()
cmake_launch=()
if command -v ccache >/dev/null; then
  export CCACHE_NOHASHDIR=1
  unset CCACHE_BASEDIR
  launch=(ccache)
  cmake_launch=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

source_dir() { find "$src" -maxdepth 1 -type d -name "$1-*" | head -1; }

# build_dep <source package> <source subfolder holding CMakeLists.txt> <cmake options...>
build_dep() {
  local pkg=$1 sub=$2
  shift 2
  say "Building $pkg for Windows"
  cmake -S "$(source_dir "$pkg")/$sub" -B "$work/build-$pkg" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_CROSSCOMPILING_EMULATOR= "${cmake_launch[@]}" "$@" >/dev/null
  cmake --build "$work/build-$pkg" --parallel "$jobs" >/dev/null
  cmake --install "$work/build-$pkg" >/dev/null
}

# compile_all <compiler> <object folder> <flags...> -- <sources...>: at most $jobs at a time.
compile_all() {
  local cc=$1 o=$2
  shift 2
  local flags=()
  while [ "$1" != "--" ]; do flags+=("$1"); shift; done
  shift
  local f running=0
  for f in "$@"; do
    "${launch[@]}" "$cc" "${flags[@]}" -c "$f" -o "$o/$(basename "${f%.*}").o" &
    running=$((running + 1))
    if [ $running -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
  done
  while [ $running -gt 0 ]; do wait -n; running=$((running - 1)); done
}

# musl's math functions for the guest (libs/qv-boot): Debian's musl source compiled the
# way musl's own build compiles it for x86_64 (its C variants; the assembly files are
# long double only), into an archive that libs/qv-boot/crt/musl_math.cmake takes the
# needed members from. The generic fenv.c stands in for the assembly one: the
# functions always run in round-to-nearest, which is all its fegetround reports.
build_musl_math() {
  local dir b=$work/build-musl
  dir=$(source_dir musl)
  say "Building musl's math functions for Windows"
  mkdir -p "$b/include/bits" "$b/o" "$prefix/lib"
  # musl's x86_64 types take long as 64 bits; on Windows it has 32, so the 64-bit types name long long.
  sed -f "$dir/tools/mkalltypes.sed" "$dir/arch/x86_64/bits/alltypes.h.in" "$dir/include/alltypes.h.in" |
    sed -e 's/^#define _Addr long$/#define _Addr long long/' -e 's/^#define _Int64 long$/#define _Int64 long long/' \
      -e 's/^#define _Reg long$/#define _Reg long long/' -e 's/^#define __LONG_MAX .*/#define __LONG_MAX 0x7fffffffL/' \
      >"$b/include/bits/alltypes.h"
  grep -q '^#define _Int64 long long$' "$b/include/bits/alltypes.h"
  local f n sources=()
  for f in "$dir"/src/math/*.c "$dir/src/fenv/fenv.c"; do
    n=$(basename "$f" .c)
    [ -f "$dir/src/math/x86_64/$n.s" ] && continue
    if [ -f "$dir/src/math/x86_64/$n.c" ]; then sources+=("$dir/src/math/x86_64/$n.c"); else sources+=("$f"); fi
  done
  compile_all x86_64-w64-mingw32-gcc "$b/o" -std=c99 -nostdinc -ffreestanding -fexcess-precision=standard \
    -frounding-math -O2 -fno-stack-protector -D_XOPEN_SOURCE=700 -D__may_alias__= -w -I"$dir/arch/x86_64" \
    -I"$dir/arch/generic" -I"$dir/src/include" -I"$dir/src/internal" -I"$b/include" -I"$dir/include" -- "${sources[@]}"
  x86_64-w64-mingw32-ar rcs "$prefix/lib/libmusl_math.a" "$b"/o/*.o
}

# The launcher window's libraries: GLFW (its Win32 backend, WGL), then stb and
# Dear ImGui compiled as Debian's packaging compiles them (ImGui over stb's
# rectangle packer and font rasteriser), but only the parts the launcher uses:
# stb's image reader and writer and its font code, ImGui's core, the
# std::string helpers and the sources of the GLFW and OpenGL3 backends (built
# by our own CMake, as on Linux).
build_stb() {
  local dir b=$work/build-libstb n
  dir=$(source_dir libstb)
  say "Building stb for Windows"
  mkdir -p "$b" "$prefix/include/stb" "$prefix/lib/pkgconfig"
  for n in stb_image stb_image_write; do
    printf '#define %s_IMPLEMENTATION\n#include "%s.h"\n' "${n^^}" "$n" >"$b/$n.c"
  done
  compile_all x86_64-w64-mingw32-gcc-posix "$b" -O2 -fwrapv -w -I"$dir" -- \
    "$b/stb_image.c" "$b/stb_image_write.c" "$dir/stb_rect_pack_truetype.c"
  x86_64-w64-mingw32-ar rcs "$prefix/lib/libstb.a" "$b"/*.o
  for n in stb_image stb_image_write stb_rect_pack stb_truetype; do cp "$dir/$n.h" "$prefix/include/stb/"; done
  sed "s|@prefix@|$prefix|; s|@libdir@|lib|; s|@includedir@|include/stb|" "$dir/stb.pc.in" >"$prefix/lib/pkgconfig/stb.pc"
}

build_imgui() {
  local dir b=$work/build-imgui f
  dir=$(source_dir imgui)
  say "Building Dear ImGui for Windows"
  mkdir -p "$b" "$prefix/include/imgui/backends" "$prefix/share/imgui/backends" "$prefix/lib/pkgconfig"
  compile_all x86_64-w64-mingw32-g++-posix "$b" -O2 -w -I"$dir" -I"$prefix/include" \
    -DIMGUI_DISABLE_STB_RECT_PACK_IMPLEMENTATION '-DIMGUI_STB_RECT_PACK_FILENAME=<stb/stb_rect_pack.h>' \
    -DIMGUI_DISABLE_STB_TRUETYPE_IMPLEMENTATION '-DIMGUI_STB_TRUETYPE_FILENAME=<stb/stb_truetype.h>' -- \
    "$dir/imgui.cpp" "$dir/imgui_draw.cpp" "$dir/imgui_tables.cpp" "$dir/imgui_widgets.cpp" \
    "$dir/misc/cpp/imgui_stdlib.cpp"
  x86_64-w64-mingw32-ar rcs "$prefix/lib/libimgui.a" "$b"/*.o
  cp "$dir"/*.h "$dir/misc/cpp/imgui_stdlib.h" "$prefix/include/imgui/"
  for f in imgui_impl_glfw imgui_impl_opengl3; do
    cp "$dir/backends/$f.h" "$prefix/include/imgui/backends/"
    cp "$dir/backends/$f.cpp" "$prefix/share/imgui/backends/"
  done
  cp "$dir/backends/imgui_impl_opengl3_loader.h" "$prefix/include/imgui/backends/"
  sed "s|@prefix@|$prefix|; s|@libdir@|lib|; s|@includedir@|include/imgui|; s|@version@|1.86|" \
    "$dir/imgui.pc.in" >"$prefix/lib/pkgconfig/imgui.pc"
}

# libopus (the guest's Opus packets in libs/qv-boot) with its own configure script: the
# CMake files of its 1.3.1 release lack a file they include. The stack protector and
# _FORTIFY_SOURCE (which configure would add) are off, since on mingw both need libssp
# in every program that links the library.
build_opus() {
  local dir b=$work/build-opus
  dir=$(source_dir opus)
  say "Building opus for Windows"
  mkdir -p "$b"
  (cd "$b" && "$dir/configure" --host=x86_64-w64-mingw32 --prefix="$prefix" --disable-shared --enable-static \
    --disable-doc --disable-extra-programs --disable-stack-protector \
    CC="${launch[*]} x86_64-w64-mingw32-gcc-posix" CFLAGS="-O2 -w -D_FORTIFY_SOURCE=0" >/dev/null &&
    make -j "$jobs" >/dev/null && make install >/dev/null)
}

# zlib for libzip: its static library alone (Debian's source lacks the DLL's resource
# file), installed by hand with the zconf.h its build writes.
build_zlib() {
  local dir b=$work/build-zlib
  dir=$(source_dir zlib)
  say "Building zlib for Windows"
  cmake -S "$dir" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_INSTALL_PREFIX="$prefix" "${cmake_launch[@]}" >/dev/null
  cmake --build "$b" --target zlibstatic --parallel "$jobs" >/dev/null
  mkdir -p "$prefix/include" "$prefix/lib"
  cp "$b/zconf.h" "$dir/zlib.h" "$prefix/include/"
  cp "$b/libzlibstatic.a" "$prefix/lib/"
}

build_dep fmtlib . -DFMT_TEST=OFF -DFMT_DOC=OFF
build_dep libzstd build/cmake -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON
build_dep lz4 build/cmake -DLZ4_BUILD_CLI=OFF -DLZ4_BUILD_LEGACY_LZ4C=OFF
build_dep googletest . -Dgtest_disable_pthreads=OFF
build_dep pugixml . -DPUGIXML_BUILD_TESTS=OFF
build_zlib
# Report bundles need Deflate only: no other codec, no encryption, no tools.
build_dep libzip . -DZLIB_LIBRARY="$prefix/lib/libzlibstatic.a" -DZLIB_INCLUDE_DIR="$prefix/include" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_COMMONCRYPTO=OFF \
  -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF \
  -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
build_opus
build_musl_math
build_dep glfw3 . -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF
build_stb
build_imgui

# The text files that name the scratch prefix (pkg-config files, libtool archives) name
# the final one; CMake's package files find their prefix from where they lie.
{ grep -rlI --null -F "$work" "$prefix" || true; } | xargs -0 -r sed -i "s|$work|$final|g"
mkdir -p "$work/key"
echo "$key_text" >"$work/key/key.txt"
mv "$prefix" "$work/key/prefix"
mv -T "$work/key" "$final"
trap - EXIT
rm -rf "$work"
say "Windows libraries ready in $final"
echo "$final/prefix"

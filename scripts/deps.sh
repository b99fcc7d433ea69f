#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages. Quiet when all are present.
set -euo pipefail

# Recommends are not installed, so what the tests need from them is named here:
# the AArch64 C library's headers and start files (libc6-dev-arm64-cross) and
# clang-14's sanitizer runtime (libclang-rt-14-dev). lz4, zstd and time serve the
# whole-process benchmarks (bench/process); musl-tools builds the native side of
# the guest C library comparisons; musl-dev's libc.a gives the guest math
# functions their musl objects, and libc++ builds the C++ guest test programs.
# libopus parses the guest's Opus packets and, in the tests, makes and decodes them.
# libsdl2-dev reads the host's game pad on Linux. ccache keeps compiled objects for rebuilds.
# python3-venv makes the Python environments the decode and build tests run in.
# curl and bsdtar (libarchive-tools) fetch and unpack the carried tools; the tests
# serve them over HTTPS with a throwaway openssl CA and watch the links with strace.
packages=(
  build-essential cmake ninja-build pkg-config git python3 python3-venv
  libfmt-dev libssl-dev libzstd-dev liblz4-dev libzip-dev libpugixml-dev libstb-dev
  nlohmann-json3-dev libopus-dev
  libimgui-dev libglfw3-dev libgl-dev libvulkan-dev mesa-vulkan-drivers
  libgtest-dev libgmock-dev libbenchmark-dev
  gcc-aarch64-linux-gnu binutils-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user
  llvm-14 clang-14 lld-14 lld libclang-rt-14-dev libcapstone-dev  # lld: ld.lld, which links the native build
  libxcb1-dev vulkan-validationlayers
  libsdl2-dev
  xvfb xauth x11-utils xdotool fonts-dejavu-core
  openbox libxfixes-dev  # the launcher window's own frame under a window manager; its cursors read back
  lz4 zstd time musl-tools musl-dev libc++-14-dev libc++abi-14-dev
  libarchive-tools  # bsdtar: Windows' own tar.exe is bsdtar, so the launcher's tar options hold here
  ccache
  curl libarchive-tools strace openssl
  imagemagick  # compare: page pictures against their reviewed references
  fonts-noto-cjk  # the language names in Japanese, Korean and Chinese
  fonts-symbola  # the in-game menu's pause, play, camera, restart and stop symbols
  zenity  # the file and folder dialogs on Linux
  7zip  # the mod installer's tests make .7z archives with 7zz
  clang-16 libclang-rt-16-dev  # scripts/fuzz.sh: libFuzzer and the sanitizers for C++23
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# Another apt run holding the package manager's lock is waited for.
$SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
$SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

#!/usr/bin/env python3
"""Builds archives shaped like the carried tools' releases, for download tests.

  tool_archives.py OUT_FOLDER            every archive below
  tool_archives.py OUT_FOLDER --big MB   one file big.bin of MB megabytes of noise

Prints one line per file: "NAME SHA256 SIZE".
  llvm.tar.xz   an LLVM-like tree: root/bin (clang-cl.exe, lld-link.exe) beside lib, include, share
  cmake.zip     root/bin/cmake.exe beside share and doc
  ninja.zip     ninja.exe at the top
  python.zip    python.exe with its DLL and library zip at the top
  deep5.zip     cmake.exe five folder levels down
  deep6.zip     cmake.exe six folder levels down
"""
import hashlib
import io
import os
import sys
import tarfile
import zipfile


def add_tar(tar, name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = 0o755
    tar.addfile(info, io.BytesIO(data))


def build(out):
    # Noise keeps the LLVM-like archive a few MB after compression, so that
    # a paced download shows it grow.
    noise = os.urandom(3_200_000)
    llvm = "clang+llvm-23.1.5-x86_64-pc-windows-msvc"
    with tarfile.open(os.path.join(out, "llvm.tar.xz"), "w:xz") as tar:
        add_tar(tar, f"{llvm}/bin/clang-cl.exe", b"clang-cl " * 100 + noise)
        add_tar(tar, f"{llvm}/bin/lld-link.exe", b"lld-link " * 100)
        add_tar(tar, f"{llvm}/lib/clang/23/lib/windows/clang_rt.builtins-x86_64.lib", b"builtins")
        add_tar(tar, f"{llvm}/include/llvm-c/Core.h", b"/* core */\n")
        add_tar(tar, f"{llvm}/share/man/man1/clang.1", b".TH CLANG 1\n")
    entries = {
        "cmake.zip": {"cmake-3.31.6-windows-x86_64/bin/cmake.exe": b"cmake",
                      "cmake-3.31.6-windows-x86_64/bin/ctest.exe": b"ctest",
                      "cmake-3.31.6-windows-x86_64/share/cmake-3.31/Modules/Find.cmake": b"# find",
                      "cmake-3.31.6-windows-x86_64/doc/cmake/LICENSE.txt": b"license"},
        "ninja.zip": {"ninja.exe": b"ninja " * 1000},
        "python.zip": {"python.exe": b"python", "python312.dll": b"dll", "python312.zip": b"stdlib"},
        "deep5.zip": {"a/b/c/d/e/cmake.exe": b"cmake"},
        "deep6.zip": {"a/b/c/d/e/f/cmake.exe": b"cmake"},
    }
    for name, files in entries.items():
        with zipfile.ZipFile(os.path.join(out, name), "w", zipfile.ZIP_DEFLATED) as z:
            for path, data in files.items():
                z.writestr(path, data)
    return ["llvm.tar.xz", *entries]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    if len(sys.argv) == 4 and sys.argv[2] == "--big":
        with open(os.path.join(out, "big.bin"), "wb") as f:
            for _ in range(int(sys.argv[3])):
                f.write(os.urandom(1_000_000))
        names = ["big.bin"]
    else:
        names = build(out)
    for name in names:
        h = hashlib.sha256()
        with open(os.path.join(out, name), "rb") as f:
            for piece in iter(lambda: f.read(1 << 20), b""):
                h.update(piece)
        print(name, h.hexdigest(), os.path.getsize(os.path.join(out, name)))


if __name__ == "__main__":
    main()

#pragma once
// The guest test kit: a small freestanding C file becomes a guest module as
// the loader takes it. clang-14 compiles it for AArch64 (no standard library),
// ld.lld-14 links it as a shared object whose virtual addresses are the
// module addresses (text at 0, rodata and data each on the next 4 KiB
// boundary), a prelude adds the module header at 0 and the MOD0 header at the
// start of rodata, and the three loadable segments are written as text.bin,
// rodata.bin and data.bin. Builds are cached in the build folder by a digest
// of the source, the options and the kit's own prelude and script.
//
// Guest code calls host functions by declaring them extern: each becomes a
// jump-slot import. The module header's first word is zero and its second
// points at MOD0, so the module entry is 0x40, the first function of the file
// that is placed in section ".text.qv_entry" (or else the first function).

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "qv-boot/loader/module_image.h"
#include "qv-core/bytes.h"
#include "qv-core/digest.h"
#include "qv-core/error.h"
#include "qv-core/files.h"
#include "qv-platform/process.h"

namespace qv::boot::testing {

namespace fs = std::filesystem;

struct GuestModuleOptions {
  bool relr = false;                     // pack relative relocations (--pack-dyn-relocs=relr)
  std::string optimize = "-O2";          // clang's optimisation switch
  std::vector<std::string> cflags = {};  // further compiler switches
  bool cxx = false;                      // freestanding C++ (clang++-14): imports take its mangled names
};

struct GuestModule {
  fs::path dir;  // text.bin, rodata.bin, data.bin (a folder load_module_dir takes) and module.so
  fs::path elf;  // the linked shared object, for readelf
  Bytes text;
  Bytes rodata;
  Bytes data;
};

// A program's output, one entry a line (a last line may lack its newline).
inline std::vector<std::string> split_lines(const std::string& out) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < out.size();) {
    const size_t end = out.find('\n', start);
    lines.push_back(out.substr(start, end - start));
    start = end == std::string::npos ? out.size() : end + 1;
  }
  return lines;
}

namespace detail {

inline constexpr std::string_view kPrelude = R"(
  .section .text.qv_header,"ax",%progbits
__qv_module_header:
  .word 0
  .word __qv_mod0 - __qv_module_header
  .zero 56
  .section .rodata.qv_mod0,"a",%progbits
  .balign 4
__qv_mod0:
  .ascii "MOD0"
  .word _DYNAMIC - __qv_mod0
  .word __qv_bss_start - __qv_mod0
  .word __qv_bss_end - __qv_mod0
  .word 0, 0, 0
)";

// Three load segments in module order; the dynamic structures sit in rodata
// (tables) and data (GOT, dynamic array), as in a console module.
inline constexpr std::string_view kLinkerScript = R"(
PHDRS { text PT_LOAD FLAGS(5); rodata PT_LOAD FLAGS(4); data PT_LOAD FLAGS(6); dynamic PT_DYNAMIC FLAGS(6); }
SECTIONS {
  . = 0;
  .text : { KEEP(*(.text.qv_header)) KEEP(*(.text.qv_entry)) *(.text .text.*) } :text
  .plt : { *(.plt) } :text
  . = ALIGN(4096);
  .rodata : { KEEP(*(.rodata.qv_mod0)) *(.rodata .rodata.*) } :rodata
  .dynsym : { *(.dynsym) } :rodata
  .dynstr : { *(.dynstr) } :rodata
  .hash : { *(.hash) } :rodata
  .gnu.hash : { *(.gnu.hash) } :rodata
  .rela.dyn : { *(.rela.dyn) } :rodata
  .rela.plt : { *(.rela.plt) } :rodata
  .relr.dyn : { *(.relr.dyn) } :rodata
  . = ALIGN(4096);
  .data : { *(.data .data.*) } :data
  .got : { *(.got) } :data
  .got.plt : { *(.got.plt) } :data
  .dynamic : { *(.dynamic) } :data :dynamic
  .bss : { HIDDEN(__qv_bss_start = .); *(.bss .bss.*) *(COMMON) HIDDEN(__qv_bss_end = .); } :data
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
)";

inline Result<std::string> run_tool(std::vector<std::string> argv) {
  const std::string line = fmt::format("{}", fmt::join(argv, " "));
  auto done = QV_TRY(platform::run(platform::ProcessOptions{.argv = std::move(argv)}));
  std::string out = done.text(platform::Stream::Stdout);
  if (!done.status.success())
    return fail("{} ended with {}:\n{}\n{}", line, done.status.describe(), out, done.text(platform::Stream::Stderr));
  return out;
}

// The PT_LOAD segments of a little-endian ELF64 file, in header order.
struct LoadSegment {
  uint64_t vaddr = 0;
  Bytes bytes;
};

inline Result<std::vector<LoadSegment>> load_segments(const Bytes& elf) {
  const ByteSpan file(elf);
  const uint64_t phoff = QV_TRY(read_le<uint64_t>(file, 0x20));
  const uint16_t phentsize = QV_TRY(read_le<uint16_t>(file, 0x36));
  const uint16_t phnum = QV_TRY(read_le<uint16_t>(file, 0x38));
  std::vector<LoadSegment> loads;
  for (uint64_t i = 0; i < phnum; ++i) {
    const uint64_t at = phoff + i * phentsize;
    if (QV_TRY(read_le<uint32_t>(file, at)) != 1) continue;  // PT_LOAD
    const uint64_t offset = QV_TRY(read_le<uint64_t>(file, at + 8));
    const uint64_t vaddr = QV_TRY(read_le<uint64_t>(file, at + 16));
    const uint64_t filesz = QV_TRY(read_le<uint64_t>(file, at + 32));
    const ByteSpan bytes = QV_TRY(sub_span(file, offset, filesz));
    loads.push_back({vaddr, Bytes(bytes.begin(), bytes.end())});
  }
  return loads;
}

inline Result<void> build_into(const fs::path& dir, std::string_view c_source, const GuestModuleOptions& options) {
  const fs::path source = dir / (options.cxx ? "module.cpp" : "module.c");
  QV_TRY(write_file_atomic(source, c_source));
  QV_TRY(write_file_atomic(dir / "prelude.s", kPrelude));
  QV_TRY(write_file_atomic(dir / "module.ld", kLinkerScript));
  std::vector<std::string> cc = {options.cxx ? "clang++-14" : "clang-14", "--target=aarch64-linux-gnu", "-ffreestanding",
                                 "-nostdlib", "-fPIC", options.optimize, "-fno-unwind-tables",
                                 "-fno-asynchronous-unwind-tables", "-Wall", "-Werror", "-c", source.string(), "-o",
                                 (dir / "module.o").string()};
  if (options.cxx) cc.insert(cc.begin() + 1, {"-std=c++20", "-fno-exceptions", "-fno-rtti"});
  cc.insert(cc.end() - 4, options.cflags.begin(), options.cflags.end());
  QV_TRY(run_tool(cc));
  QV_TRY(run_tool({"clang-14", "--target=aarch64-linux-gnu", "-c", (dir / "prelude.s").string(), "-o",
                   (dir / "prelude.o").string()}));
  std::vector<std::string> ld = {"ld.lld-14", "-shared", "-nostdlib", "--hash-style=sysv", "-z", "max-page-size=4096",
                                 "-T", (dir / "module.ld").string()};
  if (options.relr) ld.push_back("--pack-dyn-relocs=relr");
  for (const char* object : {"prelude.o", "module.o"}) ld.push_back((dir / object).string());
  ld.insert(ld.end(), {"-o", (dir / "module.so").string()});
  QV_TRY(run_tool(ld));

  const Bytes elf = QV_TRY(read_file(dir / "module.so"));
  auto loads = QV_TRY(load_segments(elf));
  if (loads.size() != 3) return fail("the guest module has {} load segments, not 3", loads.size());
  // Text is whole words; the loader computes rodata and data bases from the lengths.
  loads[0].bytes.resize((loads[0].bytes.size() + 3) / 4 * 4);
  const char* names[] = {"text.bin", "rodata.bin", "data.bin"};
  for (size_t i = 0; i < 3; ++i) QV_TRY(write_file_atomic(dir / names[i], loads[i].bytes));
  return {};
}

}  // namespace detail

inline bool guest_tools_available() {
  static const bool available = [] {
    for (const char* tool : {"clang-14", "ld.lld-14", "llvm-readelf-14"})
      if (!platform::find_program(tool)) return false;
    return true;
  }();
  return available;
}

// Builds (or finds in the cache) the module of `c_source`. `label` names its folder.
inline Result<GuestModule> build_guest_module(std::string_view label, std::string_view c_source,
                                              const GuestModuleOptions& options = {}) {
  std::string key = fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}", c_source, options.relr, options.optimize,
                                fmt::join(options.cflags, " "), options.cxx, detail::kPrelude, detail::kLinkerScript);
  const std::string digest = sha256_hex(ByteSpan(reinterpret_cast<const uint8_t*>(key.data()), key.size())).substr(0, 16);
  const fs::path root = fs::path(QV_BINARY_DIR) / "qv-boot-guest";
  const fs::path dir = root / fmt::format("{}-{}", label, digest);
  std::error_code ec;
  if (!fs::exists(dir / "data.bin", ec)) {
    // Tests run in parallel: build in a folder of one's own, then move it into place.
    static std::atomic<unsigned> counter{0};
    const fs::path temp = root / fmt::format("{}-{}.{}.{}.tmp", label, digest, ::getpid(), counter++);
    fs::create_directories(temp, ec);
    if (ec) return fail("cannot create {}: {}", temp.string(), ec.message());
    if (auto built = detail::build_into(temp, c_source, options); !built) {
      fs::remove_all(temp, ec);
      return fail(std::move(built.error()).context("building guest module {}", label));
    }
    fs::rename(temp, dir, ec);
    if (ec) fs::remove_all(temp, ec);  // another test placed the same build first
  }
  GuestModule module{dir, dir / "module.so", {}, {}, {}};
  module.text = QV_TRY(read_file(dir / "text.bin"));
  module.rodata = QV_TRY(read_file(dir / "rodata.bin"));
  module.data = QV_TRY(read_file(dir / "data.bin"));
  return module;
}

// The module of `c_source` built (or found in the cache) and loaded.
inline Result<ModuleImage> load_guest_module(std::string_view label, std::string_view c_source,
                                             const GuestModuleOptions& options = {}) {
  const GuestModule module = QV_TRY(build_guest_module(label, c_source, options));
  return load_module_dir(module.dir);
}

}  // namespace qv::boot::testing

/*
 * Reads the library file whole, walks its section header table and records where .text and .rodata
 * lie. A failed read or a range outside the file ends the load with an error instead of a partial
 * result.
 */
#pragma once
// The AArch64 C library of the cross toolchain as a large real text for the lifter benchmarks:
// its .text and .rodata sections, read from the ELF64 section headers.
#include <cstdint>
#include <string_view>

#include "qv-core/bytes.h"
#include "qv-core/error.h"

namespace qv::bench {

inline constexpr const char* kAarch64Libc = "/usr/aarch64-linux-gnu/lib/libc.so.6";

// `address` is where the section is mapped in memory, `offset` where its bytes start in `file`.
struct ElfSection {
  uint64_t address = 0, offset = 0, size = 0;
};

struct Aarch64Libc {
  Bytes file;
  ElfSection text, rodata;  // rodata.size 0 when the library has none
};

inline Result<Aarch64Libc> load_aarch64_libc() {
  auto read = read_file(kAarch64Libc);
  if (!read) return std::unexpected(std::move(read.error()).context("reading {}", kAarch64Libc));
  Aarch64Libc lib{std::move(*read), {}, {}};
  const ByteSpan file = lib.file;
  const uint64_t shoff = QV_TRY(read_le<uint64_t>(file, 0x28));
  const uint16_t shentsize = QV_TRY(read_le<uint16_t>(file, 0x3A));
  const uint16_t shnum = QV_TRY(read_le<uint16_t>(file, 0x3C));
  const uint16_t shstrndx = QV_TRY(read_le<uint16_t>(file, 0x3E));
  // File position of a field in a section header: with 64-byte entries, field 0x18 of section 2 is
  // at shoff + 128 + 24.
  auto header = [&](uint32_t index, uint32_t field) { return shoff + uint64_t{index} * shentsize + field; };
  const uint64_t names_offset = QV_TRY(read_le<uint64_t>(file, header(shstrndx, 0x18)));
  if (names_offset > file.size()) return fail("{}: section names at {:#x} lie past the end", kAarch64Libc, names_offset);
  const ByteSpan names = file.subspan(names_offset);
  for (uint32_t i = 0; i < shnum; ++i) {
    const uint32_t name = QV_TRY(read_le<uint32_t>(file, header(i, 0)));
    // An entry whose name can't be looked up is skipped, not an error.
    if (name >= names.size()) continue;
    const std::string_view section = c_string(names.subspan(name));
    ElfSection* wanted = section == ".text" ? &lib.text : section == ".rodata" ? &lib.rodata : nullptr;
    if (!wanted) continue;
    const uint64_t address = QV_TRY(read_le<uint64_t>(file, header(i, 0x10)));
    const uint64_t offset = QV_TRY(read_le<uint64_t>(file, header(i, 0x18)));
    const uint64_t size = QV_TRY(read_le<uint64_t>(file, header(i, 0x20)));
    // Called only for its failure: the range must lie in the file before it is recorded.
    QV_TRY(sub_span(file, offset, size));
    *wanted = {address, offset, size};
  }
  // Size 0 covers both an absent and an empty .text.
  if (lib.text.size == 0) return fail("{} has no .text section", kAarch64Libc);
  return lib;
}

}  // namespace qv::bench

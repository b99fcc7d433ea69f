#pragma once
// Builds NSO0 module files (and main.npdm) for tests.

#include <array>
#include <cstdint>
#include <string>

#include "qv-core/bytes.h"

namespace qv::test {

struct NsoSegmentContents {
  Bytes bytes;  // decoded contents
  bool lz4 = false;
  uint32_t memory_offset = 0;
};

struct NsoContents {
  std::string module_name;  // stored just before the text segment
  uint32_t name_padding = 0;  // zero bytes after the name, counted in the name size
  std::array<uint8_t, 32> module_id = {};
  uint32_t version = 0;
  uint32_t bss_size = 0;
  bool rude = false;  // sets flag bit 7
  NsoSegmentContents text, rodata, data;
};

// One LZ4 block of `data` (LZ4_compress_default).
Bytes lz4_compress(ByteSpan data);

// A complete module: header, name bytes, then text, rodata and data as stored.
Bytes write_nso(const NsoContents& contents);

// A 128-byte NPDM with the given name and kind code.
Bytes write_npdm(std::string_view name, uint32_t kind_code, uint32_t uninterpreted_u32 = 0, uint16_t uninterpreted_u16 = 0);

}  // namespace qv::test

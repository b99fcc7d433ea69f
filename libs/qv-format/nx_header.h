#pragma once
// NX archive header slots: two 256-byte copies (A at 0, B at 4096) of which
// the intact one with the higher generation is used.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "qv-core/bytes.h"
#include "qv-core/digest.h"
#include "qv-core/error.h"

namespace qv::format {

inline constexpr uint64_t kNxHeaderRegionSize = 8192;
inline constexpr uint64_t kNxSlotA = 0;
inline constexpr uint64_t kNxSlotB = 4096;
inline constexpr uint64_t kNxSlotSize = 256;
inline constexpr uint32_t kNxIntegritySliceSize = 0x4000;

// One header slot's fields (offsets in the 256-byte slot, little-endian).
struct NxHeader {
  uint64_t archive_size = 0;                                 // 0x10
  uint64_t catalog_offset = 0, catalog_size = 0;             // 0x18, 0x20
  uint64_t manifest_offset = 0, manifest_size = 0;           // 0x48, 0x50
  uint64_t block_table_offset = 0, block_count = 0;          // 0x58, 0x60
  uint64_t integrity_table_offset = 0, integrity_table_size = 0;  // 0x68, 0x70
  Sha256 catalog_digest = {}, manifest_digest = {}, block_index_digest = {};  // 0x78, 0x98, 0xB8
  uint64_t generation = 0;                                   // 0xD8
  uint32_t integrity_slice_size = 0;                         // 0xE0
  uint16_t version = 0;                                      // 0x06: 2 ("NX 0.2") or 3
};

// The slot at `slot_offset` of the 8192-byte header region when it is intact.
std::optional<NxHeader> parse_nx_header_slot(ByteSpan region, uint64_t slot_offset);

// Picks a slot and checks the picked header against the file length.
Result<NxHeader> select_nx_header(std::string_view path, uint64_t file_length, ByteSpan region);

// True when the file starts with "NXAR"; checks nothing else.
bool is_nx_archive(const std::filesystem::path& path);

// The primitives the NX and .nup readers share, under the names they use.
using qv::crc32c;
using qv::sha256_digest;
inline Result<Bytes> read_exact_at(const File& file, uint64_t offset, uint64_t size) {
  return file.read_exact_at(offset, size);
}

}  // namespace qv::format

#include "qv-format/nx_header.h"

#include <algorithm>
#include <cstring>

#include "qv-format/package_file.h"

namespace qv::format {

namespace {

// Fixed fields of a slot: 0x04 u16 0, 0x06 u16 version, 0x08 u32 slot size,
// 0x0C u16 1, 0x0E u16 0; the tail before the checksum is zero.
constexpr uint64_t kZeroTailOffset = 0xE4;
constexpr uint64_t kChecksumOffset = 0xFC;  // CRC-32C of the bytes before it

Sha256 digest_at(const uint8_t* p) {
  Sha256 d;
  std::memcpy(d.data(), p, d.size());
  return d;
}

}  // namespace

std::optional<NxHeader> parse_nx_header_slot(ByteSpan region, uint64_t slot_offset) {
  if (!range_fits(slot_offset, kNxSlotSize, region.size())) return std::nullopt;
  const ByteSpan slot = region.subspan(slot_offset, kNxSlotSize);
  const uint8_t* s = slot.data();
  // A slot is intact when its magic, checksum, fixed fields and zero tail are right.
  if (std::memcmp(s, "NXAR", 4) != 0) return std::nullopt;
  if (crc32c(slot.first(kChecksumOffset)) != load_le<uint32_t>(s + kChecksumOffset)) return std::nullopt;
  const uint16_t version = load_le<uint16_t>(s + 0x06);
  if (load_le<uint16_t>(s + 0x04) != 0 || (version != 2 && version != 3) ||
      load_le<uint32_t>(s + 0x08) != kNxSlotSize || load_le<uint16_t>(s + 0x0C) != 1 || load_le<uint16_t>(s + 0x0E) != 0)
    return std::nullopt;
  if (!std::all_of(s + kZeroTailOffset, s + kChecksumOffset, [](uint8_t b) { return b == 0; })) return std::nullopt;

  NxHeader h;
  h.archive_size = load_le<uint64_t>(s + 0x10);
  h.catalog_offset = load_le<uint64_t>(s + 0x18);
  h.catalog_size = load_le<uint64_t>(s + 0x20);
  h.manifest_offset = load_le<uint64_t>(s + 0x48);
  h.manifest_size = load_le<uint64_t>(s + 0x50);
  h.block_table_offset = load_le<uint64_t>(s + 0x58);
  h.block_count = load_le<uint64_t>(s + 0x60);
  h.integrity_table_offset = load_le<uint64_t>(s + 0x68);
  h.integrity_table_size = load_le<uint64_t>(s + 0x70);
  h.catalog_digest = digest_at(s + 0x78);
  h.manifest_digest = digest_at(s + 0x98);
  h.block_index_digest = digest_at(s + 0xB8);
  h.generation = load_le<uint64_t>(s + 0xD8);
  h.integrity_slice_size = load_le<uint32_t>(s + 0xE0);
  h.version = version;
  return h;
}

Result<NxHeader> select_nx_header(std::string_view path, uint64_t file_length, ByteSpan region) {
  const auto a = parse_nx_header_slot(region, kNxSlotA);
  const auto b = parse_nx_header_slot(region, kNxSlotB);
  if (!a && !b) return fail("{} has no intact NX header", path);
  NxHeader h;
  if (a && b) {
    if (a->generation == b->generation &&
        std::memcmp(region.data() + kNxSlotA, region.data() + kNxSlotB, kNxSlotSize) != 0)
      return fail("{} holds two different headers with the same generation", path);
    h = a->generation >= b->generation ? *a : *b;
  } else {
    h = a ? *a : *b;
  }

  if (h.archive_size > file_length || h.archive_size >= (1ull << 63))
    return fail("{} claims {} bytes but is {} long", path, h.archive_size, file_length);
  if (h.catalog_offset % 16 != 0 || h.manifest_offset % 16 != 0) return fail("{} has an unaligned metadata region", path);
  if (h.catalog_size < 128 || h.catalog_size > 16 * 1024 * 1024) return fail("{} has an unusable catalog size", path);
  if (h.manifest_size < 96 || h.manifest_size > (4ull << 30)) return fail("{} has an unusable manifest size", path);
  if (h.integrity_slice_size != kNxIntegritySliceSize) return fail("{} uses an unknown integrity slice size", path);
  return h;
}

bool is_nx_archive(const std::filesystem::path& path) { return file_starts_with(path, "NXAR"); }

}  // namespace qv::format

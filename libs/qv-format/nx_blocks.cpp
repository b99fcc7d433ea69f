// NX archive block table and integrity table: checked once at open; each
// block is decoded and its 16 KiB slices checked on every read.

#include <algorithm>
#include <cstring>

#include "qv-core/checked.h"
#include "qv-format/nx.h"
#include "qv-format/zstd_frame.h"

namespace qv::format {

namespace {

constexpr uint64_t kBlockRowSize = 24;
// 64 KiB above the logical limit, so a stored frame may be somewhat larger than what it decodes
// to. Both limits bound the buffers a reading thread needs for one block.
constexpr uint32_t kMaxStoredSize = 0x110000;
constexpr uint32_t kMaxLogicalSize = 0x100000;

// Block table row, 24 bytes; 0x11..0x13 are flags and reserved bytes, checked to be 0 by the caller.
NxBlock read_block_row(const uint8_t* r) {
  NxBlock b;
  b.offset = load_le<uint64_t>(r + 0x00);  // absolute
  b.stored_size = load_le<uint32_t>(r + 0x08);
  b.logical_size = load_le<uint32_t>(r + 0x0C);
  b.codec = r[0x10];
  b.first_integrity_slice = load_le<uint32_t>(r + 0x14);
  return b;
}

// Rounds up, so a partial last slice counts as one: with 16 KiB slices, 0x4000 bytes give 1 and
// 0x4001 give 2.
uint64_t slices_of(uint64_t logical_size) { return (logical_size + kNxIntegritySliceSize - 1) / kNxIntegritySliceSize; }

}  // namespace

Result<void> NxArchive::load_blocks(const File& file) {
  const NxHeader& h = header_;
  // Block references are 32-bit, and this limit also keeps the table size below, count times 24,
  // from overflowing 64 bits.
  if (h.block_count > 0xFFFFFFFFull) return fail("the block count is too large");
  // This path returns before the reference check at the end; a file that still names a block is
  // refused when plan_read resolves it.
  if (h.block_count == 0) {
    if (h.integrity_table_size != 0) return fail("an archive without blocks must have no integrity table");
    const Sha256 empty = sha256_digest({});
    if (h.block_index_digest != empty && h.block_index_digest != Sha256{})
      return fail("the empty index does not match its digest");
    return {};
  }

  // read_exact_at refuses a region past the end of the file before allocating it.
  const Bytes table = QV_TRY(read_exact_at(file, h.block_table_offset, h.block_count * kBlockRowSize));
  const Bytes integrity = QV_TRY(read_exact_at(file, h.integrity_table_offset, h.integrity_table_size));
  // One digest covers both tables, block table first, and is compared before any row is
  // interpreted.
  Sha256Hasher hasher;
  hasher.update(table);
  hasher.update(integrity);
  if (hasher.finish() != h.block_index_digest) return fail("the block index does not match its digest");
  if (integrity.size() % 4 != 0) return fail("the integrity table is not whole");

  integrity_entries_.resize(integrity.size() / 4);
  for (size_t i = 0; i < integrity_entries_.size(); ++i) integrity_entries_[i] = load_le<uint32_t>(integrity.data() + 4 * i);

  blocks_.reserve(h.block_count);
  uint64_t slices = 0;
  for (uint64_t i = 0; i < h.block_count; ++i) {
    const uint8_t* r = table.data() + i * kBlockRowSize;
    const NxBlock b = read_block_row(r);
    if (b.offset < kNxHeaderRegionSize) return fail("a block lies before the data region");
    if (b.offset % 16 != 0) return fail("a block is not 16-byte aligned");
    if (b.stored_size < 1 || b.stored_size > kMaxStoredSize) return fail("a block has an unusable stored size");
    if (b.logical_size < 1 || b.logical_size > kMaxLogicalSize) return fail("a block has an unusable logical size");
    if (b.codec > kNxCodecZstd) return fail("a block uses an unknown codec");
    // A plain sum could wrap for an offset near the 64-bit limit and pass the comparison with the
    // archive size.
    const auto end = checked_add(b.offset, b.stored_size);
    if (!end || *end > h.archive_size) return fail("a block lies outside the archive");
    if (r[0x11] != 0 || r[0x12] != 0 || r[0x13] != 0) return fail("a block has nonzero flags or reserved bytes");
    // Each block's slices must follow directly on those of the block before. Blocks of 0x100000
    // and 0x5000 bytes take 64 and 2 slices, so they start at 0 and 64, and the integrity table
    // must then hold exactly 66 entries.
    if (b.first_integrity_slice != slices) return fail("a block's integrity range is not cumulative");
    const uint64_t next = slices + slices_of(b.logical_size);
    if (next > 0xFFFFFFFFull || next > integrity_entries_.size()) return fail("the integrity table does not cover a block");
    blocks_.push_back(b);
    slices = next;
  }
  if (slices != integrity_entries_.size()) return fail("the integrity table has unused entries");
  for (uint32_t ref : block_references_)
    if (ref >= h.block_count) return fail("a file names a block that does not exist");
  return {};
}

// The output must be exactly the block's logical size, as the slice loop runs over its length. It
// is filled before it is checked, so after an error the caller must not use its contents.
Result<void> NxArchive::read_block(const File& file, const NxBlock& block, std::span<uint8_t> out,
                                   BlockScratch& scratch) const {
  // A raw block needs no decoding, so it is read straight into the output and skips the scratch
  // buffer.
  if (block.codec == kNxCodecRaw && block.stored_size == block.logical_size) {
    QV_TRY(file.read_into(block.offset, out));
  } else {
    Bytes& stored = scratch.stored;
    stored.resize(block.stored_size);
    QV_TRY(file.read_into(block.offset, stored));
    if (block.codec == kNxCodecRaw) return fail("a RAW block stores a different size than it declares");
    QV_TRY_CONTEXT(check_zstd_header(stored), "a block is not a Zstandard frame");
    const uint64_t length = QV_TRY_CONTEXT(scratch.zstd.decode(stored, out), "decompressing a block");
    // A frame that decodes to less would leave the tail of the output holding whatever was there
    // before.
    if (length != block.logical_size) return fail("a block decodes to the wrong size");
  }
  uint64_t slice = block.first_integrity_slice;
  for (uint64_t at = 0; at < out.size(); at += kNxIntegritySliceSize, ++slice) {
    if (slice > 0xFFFFFFFFull) return fail("a block's integrity index overflows");
    if (slice >= integrity_entries_.size()) return fail("the integrity table does not cover a block");
    // The last slice may be short: a block of 0x5000 bytes is checked as 0x4000 and then 0x1000.
    // The checksums are taken over decoded bytes, so they also cover the decompression.
    const size_t n = std::min<uint64_t>(kNxIntegritySliceSize, out.size() - at);
    if (crc32c(out.subspan(at, n)) != integrity_entries_[slice]) return fail("a block failed its integrity check");
  }
  return {};
}

// Counts over the whole block table on each call; nothing is cached.
uint64_t NxArchive::block_stats() const {
  return static_cast<uint64_t>(
      std::count_if(blocks_.begin(), blocks_.end(), [](const NxBlock& b) { return b.codec == kNxCodecZstd; }));
}

}  // namespace qv::format

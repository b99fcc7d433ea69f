#pragma once
// Builds NX archives for tests: header slots A and B, catalog, manifest,
// block table with integrity entries, RAW and Zstandard blocks.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "qv-core/bytes.h"

namespace qv::test {

enum class NxCodec : uint8_t { Raw = 0, Zstd = 1 };

struct NxFileContents {
  std::string path;  // '/'-separated, relative to the snapshot root
  Bytes data;
  NxCodec codec = NxCodec::Zstd;
};

struct NxSnapshotContents {
  uint8_t kind = 1;
  uint32_t version = 1;
  std::string label;
  bool with_build_id = false;
  std::vector<NxFileContents> files;
};

struct NxApplicationContents {
  uint64_t id = 0x0100A5C00DE00000;
  std::string name = "Harrowmere";
  std::vector<uint64_t> program_ids = {0x0100A5C00DE00000};
  std::vector<NxSnapshotContents> snapshots;
};

struct NxArchiveContents {
  uint16_t version = 3;  // 3 carries a Source Resources extension, 2 none
  std::vector<NxApplicationContents> applications;
  uint32_t block_size = 1 << 20;  // logical bytes per block
  uint64_t generation_a = 1, generation_b = 2;
};

struct NxImage {
  struct Block {
    uint64_t offset;
    uint32_t stored_size, logical_size;
    NxCodec codec;
  };

  Bytes bytes;
  uint64_t catalog_offset = 0, catalog_size = 0;
  uint64_t manifest_offset = 0, manifest_size = 0;
  uint64_t block_table_offset = 0, block_count = 0;
  uint64_t integrity_offset = 0, integrity_size = 0;
  std::vector<Block> blocks;

  uint8_t* catalog() { return bytes.data() + catalog_offset; }
  uint8_t* manifest() { return bytes.data() + manifest_offset; }
  uint8_t* slot(uint64_t offset) { return bytes.data() + offset; }

  // Recomputes the three digests in both slots, then both slot checksums.
  void reseal();
  // Recomputes the checksum of one slot only.
  void reseal_slot(uint64_t slot_offset);
  void save(const std::filesystem::path& path) const;
};

NxImage write_nx(const NxArchiveContents& contents);

// One Zstandard frame of `data` (with its content size).
Bytes zstd_compress(ByteSpan data, int level = 3);

}  // namespace qv::test

#pragma once
// NX archives (.nx): read in place. `NxArchive::open` verifies the header,
// catalog, manifest, block table and integrity table; file data is read,
// decoded and checked block by block on each read.
//
// Entry names are used as they are stored. A caller that writes listed paths
// as files must pass them through `check_safe_path` first.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qv-core/bytes.h"
#include "qv-core/error.h"
#include "qv-core/large_buffer.h"
#include "qv-format/nx_header.h"
#include "qv-format/zstd_frame.h"

namespace qv::format {

struct NxApplication {
  std::string name;
  std::string second_text;
  uint64_t id = 0;
  uint8_t uninterpreted_u8 = 0;  // kept as stored
  uint8_t flags = 0;
  uint32_t first_program = 0, program_count = 0;
  uint32_t first_snapshot = 0, snapshot_count = 0;
};

struct NxProgram {
  uint64_t id = 0;
  uint32_t application_index = 0;
};

struct NxSnapshot {
  std::string label;
  uint64_t uninterpreted_u64 = 0;  // kept as stored
  Sha256 build_id = {};
  uint32_t program_index = 0;  // 0xFFFFFFFF for none
  uint32_t version = 0;
  uint32_t root_directory = 0;
  uint8_t kind = 0;
};

struct NxDirectory {
  uint32_t first_entry = 0, entry_count = 0;
};

struct NxEntry {
  std::string name;
  uint32_t target = 0;  // a directory index or a file index
  bool is_directory = false;
};

struct NxFile {
  uint64_t size = 0;
  uint32_t first_block_reference = 0, block_reference_count = 0;
};

inline constexpr uint8_t kNxCodecRaw = 0;
inline constexpr uint8_t kNxCodecZstd = 1;

struct NxBlock {
  uint64_t offset = 0;
  uint32_t stored_size = 0;
  uint32_t logical_size = 0;
  uint32_t first_integrity_slice = 0;
  uint8_t codec = 0;
};

struct NxFileEntry {
  std::string path;  // names from the snapshot root joined with "/"
  uint32_t file_index = 0;
  uint64_t size = 0;
};

class NxArchive {
 public:
  static Result<NxArchive> open(const std::filesystem::path& path);

  // The snapshot to use for an application: the newest of kind 1 or 3, else the first of kind 0.
  std::optional<uint32_t> pick_snapshot(uint32_t application_index) const;
  Result<std::vector<NxFileEntry>> list_snapshot(uint32_t snapshot_index) const;
  Result<LargeBytes> read_file(uint32_t file_index) const;
  // The same bytes handed to `sink` in order, block by block as each passes
  // its integrity check, through buffers of a few MiB whatever the file's size.
  // After a failure the sink has had the file's bytes up to the failed block.
  Result<void> read_file_to(uint32_t file_index, const ByteSink& sink) const;
  // Number of blocks stored as Zstandard frames.
  uint64_t block_stats() const;

  const std::filesystem::path& path() const { return path_; }
  const std::vector<NxApplication>& applications() const { return applications_; }
  const std::vector<NxSnapshot>& snapshots() const { return snapshots_; }
  const std::vector<NxProgram>& programs() const { return programs_; }
  const std::vector<NxDirectory>& directories() const { return directories_; }
  const std::vector<NxEntry>& entries() const { return entries_; }
  const std::vector<NxFile>& files() const { return files_; }
  const std::vector<uint32_t>& block_references() const { return block_references_; }
  const std::vector<NxBlock>& blocks() const { return blocks_; }
  const std::vector<uint32_t>& integrity_entries() const { return integrity_entries_; }
  const NxHeader& header() const { return header_; }

 private:
  NxArchive() = default;
  // Lists one directory of a snapshot tree into `out`, descending depth first.
  Result<void> walk_tree(uint32_t directory, const std::string& prefix, std::set<uint32_t>& visited,
                         std::vector<NxFileEntry>& out, uint32_t depth) const;
  // The open steps, each over a region whose digest was checked.
  Result<void> load_catalog(ByteSpan catalog);
  Result<void> load_manifest(ByteSpan manifest);
  Result<void> load_blocks(const File& file);
  // What one reading thread reuses from block to block; it lives as long as the read.
  struct BlockScratch {
    Bytes stored;  // a block's stored bytes, at most 1.06 MiB
    Bytes spill;   // a last block that runs past the file's size
    ZstdDecoder zstd;
  };
  // A file's blocks in reference order, up to the first reference that does
  // not resolve; that reference's error counts only once every block before it read.
  struct ReadPlan {
    struct Piece {
      const NxBlock* block;
      uint64_t at;  // logical offset in the file
    };
    std::vector<Piece> pieces;
    std::optional<Error> reference_error;
    uint64_t produced = 0;  // what the pieces decode to
  };
  ReadPlan plan_read(const NxFile& f) const;
  // Reads, decodes and checks one block into `out` (exactly its logical size).
  Result<void> read_block(const File& file, const NxBlock& block, std::span<uint8_t> out,
                          BlockScratch& scratch) const;

  std::filesystem::path path_;
  std::vector<NxApplication> applications_;
  std::vector<NxSnapshot> snapshots_;
  std::vector<NxProgram> programs_;
  std::vector<NxDirectory> directories_;
  std::vector<NxEntry> entries_;
  std::vector<NxFile> files_;
  std::vector<uint32_t> block_references_;
  std::vector<NxBlock> blocks_;
  std::vector<uint32_t> integrity_entries_;
  NxHeader header_;
};

}  // namespace qv::format

#pragma once
// Builds .nup containers for tests: superblock, table of contents, package
// entries with ExeFS and RomFS trees, stored and Zstandard files, metadata.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "qv-core/bytes.h"

namespace qv::test {

struct NupFileContents {
  std::string path;  // '/'-separated below the tree's root
  Bytes data;
  bool zstd = true;
};

struct NupEntryContents {
  uint64_t title_id = 0x0100A5C00DE00000;
  uint8_t kind = 0;  // 0 base, 1 update, 2 add-on
  uint32_t version = 0;
  std::vector<NupFileContents> exefs, romfs;
  std::vector<std::pair<uint32_t, Bytes>> metadata;  // key, value
};

struct NupImage {
  Bytes bytes;
  uint64_t toc_offset = 0, toc_size = 0;
  uint64_t directory_count = 0, file_count = 0;
  uint64_t directory_table = 0, file_table = 0, child_list = 0, name_pool = 0;  // offsets inside the TOC
  std::vector<uint64_t> file_data;  // absolute data offset of each file, in file-table order

  uint8_t* toc() { return bytes.data() + toc_offset; }
  uint8_t* directory_row(size_t i) { return toc() + directory_table + 24 * i; }
  uint8_t* file_row(size_t i) { return toc() + file_table + 80 * i; }
  uint8_t* entry_row(size_t i) { return toc() + 48 + 64 * i; }
  // Recomputes the superblock's TOC digest (and the container length).
  void reseal();
  void save(const std::filesystem::path& path) const;
};

NupImage write_nup(const std::vector<NupEntryContents>& entries);

// A .nup of one entry whose directories are given as (name offset, name
// length, children) over one name pool; children below `dirs.size()` are
// directories, the rest files. Every file is empty and named "f".
struct NupDir {
  uint32_t name_offset, name_length;
  std::vector<uint32_t> children;
};
Bytes shared_name_nup(const std::string& pool_names, const std::vector<NupDir>& dirs, uint32_t files);

}  // namespace qv::test

#pragma once
// PFS0 and HFS0 partition tables: a header, fixed-size entries, a string
// table of names and a data region. Offsets come back absolute and checked
// against the end of the region that holds the partition.

#include <cstdint>
#include <vector>

#include "qv-core/bytes.h"
#include "qv-format/package_file.h"

namespace qv::format {

inline constexpr uint64_t kPartitionHeaderSize = 16;
inline constexpr uint64_t kPfs0EntrySize = 24;
inline constexpr uint64_t kHfs0EntrySize = 64;
inline constexpr uint32_t kMaxPartitionFiles = 999'999;

struct Hfs0Partition {
  std::vector<PartitionEntry> entries;  // table order
  uint64_t header_offset = 0;
  uint64_t header_size = 0;  // 16 + 64 * count + string table size
};

// The PFS0 at absolute offset `at`, every file lying before `end`. A header
// with the magic "HFS0" is read with PFS0 entries too.
Result<std::vector<PartitionEntry>> read_pfs0(const File& file, uint64_t at, uint64_t end);

// The HFS0 at absolute offset `at`, every file lying before `end`.
Result<Hfs0Partition> read_hfs0(const File& file, uint64_t at, uint64_t end);

}  // namespace qv::format

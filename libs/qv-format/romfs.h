#pragma once
// The RomFS of a plaintext NCA: the IVFC data level, its tables and its tree,
// listed as files with absolute offsets in the package.

#include <vector>

#include "qv-format/nca.h"
#include "qv-format/package_file.h"

namespace qv::format {

inline constexpr uint64_t kRomfsHeaderSize = 0x50;
inline constexpr uint64_t kRomfsDirEntrySize = 24;
inline constexpr uint64_t kRomfsFileEntrySize = 32;
inline constexpr uint32_t kRomfsNone = 0xFFFFFFFF;
inline constexpr uint64_t kRomfsMaxDirectoryVisits = 4'000'000;

// The first section of `nca` whose file-system header holds "IVFC", or null.
const NcaSection* romfs_section(const NcaInfo& nca);

// The RomFS files of `nca`, sorted by path; empty when it has no RomFS.
Result<std::vector<PartitionEntry>> read_romfs_tree(const File& file, const NcaInfo& nca);

}  // namespace qv::format

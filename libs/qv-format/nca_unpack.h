#pragma once
// Unpacking plaintext NCAs into the extracted game layout:
//   D/exefs/                    the program NCA's ExeFS
//   D/romfs/                    the program NCA's RomFS
//   D/data/control/control.nacp from the control NCA's RomFS

#include <filesystem>
#include <optional>
#include <vector>

#include "qv-format/nca.h"
#include "qv-format/unpack_step.h"

namespace qv::format {

struct UnpackSummary {
  std::filesystem::path exefs_dir;
  std::filesystem::path romfs_dir;
  std::optional<std::filesystem::path> control_nacp;  // none when no control.nacp was written
  uint64_t exefs_files = 0;
  uint64_t romfs_files = 0;
  uint64_t romfs_bytes = 0;
  uint64_t bytes_written = 0;  // every file: ExeFS, RomFS and control.nacp
};

struct RomfsUnpackSummary {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

// Every table is read before the first folder is made, so a damaged package
// leaves nothing on disk.
Result<UnpackSummary> unpack_nca(const std::filesystem::path& package, const NcaInfo& program,
                                 const std::optional<NcaInfo>& control, const std::filesystem::path& destination,
                                 const UnpackHooks& hooks);

// A package's unpack: its program NCA and, when there is one, its control NCA,
// through unpack_nca.
Result<UnpackSummary> unpack_game(const std::filesystem::path& package, const std::vector<PartitionEntry>& entries,
                                  PackageKind kind, const std::filesystem::path& destination,
                                  const UnpackHooks& hooks);

// Only the RomFS of one NCA (add-on content), into `destination`.
Result<RomfsUnpackSummary> unpack_nca_romfs(const std::filesystem::path& package, const NcaInfo& nca,
                                            const std::filesystem::path& destination, const UnpackHooks& hooks);

}  // namespace qv::format

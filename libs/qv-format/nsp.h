#pragma once
// .nsp packages: one PFS0 at offset 0 listing NCAs (and other files, ignored).
// An opened package holds no file; every operation reopens it by its path.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qv-format/nca.h"
#include "qv-format/nca_unpack.h"
#include "qv-format/unpack_step.h"

namespace qv::format {

// True when the file starts with "PFS0"; never an error.
bool is_nsp(const std::filesystem::path& path);

class NspPackage {
 public:
  static Result<NspPackage> open(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  const std::vector<PartitionEntry>& entries() const { return entries_; }
  uint64_t file_size() const { return file_size_; }

  Result<std::vector<NcaInfo>> list_ncas() const { return format::list_ncas(path_, entries_, kKind); }
  Result<NcaInfo> program_nca() const { return format::program_nca(path_, entries_, kKind); }
  Result<std::optional<NcaInfo>> control_nca() const { return format::control_nca(path_, entries_, kKind); }
  Result<std::vector<NcaInfo>> data_ncas() const { return format::data_ncas(path_, entries_, kKind); }
  Result<std::string> describe() const { return format::describe(path_, entries_, kKind); }
  Result<UnpackSummary> unpack(const std::filesystem::path& destination, const UnpackHooks& hooks) const;

 private:
  static constexpr PackageKind kKind = PackageKind::Package;
  std::filesystem::path path_;
  std::vector<PartitionEntry> entries_;
  uint64_t file_size_ = 0;
};

}  // namespace qv::format

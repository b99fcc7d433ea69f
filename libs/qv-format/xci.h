#pragma once
// .xci card images (plaintext): the card header, the root HFS0 and its
// `secure` partition, which holds the NCAs. An opened image holds no file;
// every operation reopens it by its path.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qv-format/nca.h"
#include "qv-format/nca_unpack.h"
#include "qv-format/unpack_step.h"
#include "qv-format/pfs0.h"

namespace qv::format {

inline constexpr uint64_t kXciHeaderSize = 512;

// True when the file's card header can be found; never an error.
bool is_xci(const std::filesystem::path& path);

// The card base: 0 with "HEAD" at 0x100, 0x1000 with it at 0x1100.
Result<uint64_t> find_xci_header(const File& file, uint64_t file_size);

class XciImage {
 public:
  static Result<XciImage> open(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  const Hfs0Partition& root() const { return root_; }
  const Hfs0Partition& secure() const { return secure_; }
  uint64_t file_size() const { return file_size_; }

  Result<std::vector<NcaInfo>> list_ncas() const { return format::list_ncas(path_, secure_.entries, kKind); }
  Result<NcaInfo> program_nca() const { return format::program_nca(path_, secure_.entries, kKind); }
  Result<std::optional<NcaInfo>> control_nca() const { return format::control_nca(path_, secure_.entries, kKind); }
  Result<std::vector<NcaInfo>> data_ncas() const { return format::data_ncas(path_, secure_.entries, kKind); }
  Result<std::string> describe() const { return format::describe(path_, secure_.entries, kKind); }
  Result<UnpackSummary> unpack(const std::filesystem::path& destination, const UnpackHooks& hooks) const;

 private:
  static constexpr PackageKind kKind = PackageKind::CardImage;
  std::filesystem::path path_;
  Hfs0Partition root_;
  Hfs0Partition secure_;
  uint64_t file_size_ = 0;
};

}  // namespace qv::format

/*
 * Reads a package's partition table once, in open, and keeps the entry list that unpack later
 * hands, with the path, to the shared unpacker.
 */
#include "qv-format/nsp.h"

#include <cstring>

#include "qv-format/pfs0.h"

namespace qv::format {

bool is_nsp(const std::filesystem::path& path) { return file_starts_with(path, "PFS0"); }

Result<NspPackage> NspPackage::open(const std::filesystem::path& path) {
  const std::string shown = path.string();
  File file = QV_TRY(File::open(path));  // "opening {}" around the OS error
  // Tested before the table is read, so a truncated file gets this plainer message.
  if (file.size() < kPartitionHeaderSize) return fail("{} is too small to be a .nsp", shown);
  NspPackage pkg;
  pkg.entries_ = QV_TRY_CONTEXT(read_pfs0(file, 0, file.size()), "{} is not a readable .nsp", shown);
  // A table can parse yet list nothing; refusing it here means an opened package has entries.
  if (pkg.entries_.empty()) return fail("{} holds no content", shown);
  pkg.path_ = path;
  pkg.file_size_ = file.size();
  return pkg;
}

Result<UnpackSummary> NspPackage::unpack(const std::filesystem::path& destination, const UnpackHooks& hooks) const {
  return unpack_game(path_, entries_, kKind, destination, hooks);
}

}  // namespace qv::format

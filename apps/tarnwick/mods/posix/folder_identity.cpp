/*
 * Identifies a folder by device and inode, so different paths to it agree; a failed stat gives
 * nothing.
 */
#include "tarnwick/mods/folder_identity.h"

#include <sys/stat.h>

namespace tarnwick {

std::optional<FolderId> folder_identity(const std::filesystem::path& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  return FolderId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace tarnwick

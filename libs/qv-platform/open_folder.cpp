#include "qv-platform/open_folder.h"

namespace qv::platform {

std::filesystem::path folder_argument(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(folder, ec);
  if (ec) full = folder;
  full = full.lexically_normal();
  // "C:\x\" would end in a backslash before the closing quote on Windows.
  if (!full.has_filename() && full != full.root_path()) full = full.parent_path();
  return full;
}

}  // namespace qv::platform

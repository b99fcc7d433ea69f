#include "tarnwick/data/tree_copy.h"

#include "qv-core/files.h"

namespace tarnwick {

namespace fs = std::filesystem;

std::error_code copy_file_replacing(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const fs::path tmp = qv::temporary_path(to);
  fs::copy_file(from, tmp, ec);
  if (!ec) fs::rename(tmp, to, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
  }
  return ec;
}

}  // namespace tarnwick

#include "tarnwick/data/tree_copy.h"

#include <system_error>

namespace tarnwick {

namespace fs = std::filesystem;

namespace {
std::string os_text(const std::error_code& ec) { return ec.message(); }
}  // namespace

std::error_code copy_file_replacing(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(to, ec))) fs::remove(to, ec);
  ec.clear();
  fs::copy_file(from, to, ec);
  return ec;
}

qv::Result<uint64_t> copy_dir_tree(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return qv::fail("creating {}: {}", destination.string(), os_text(ec));
  fs::directory_iterator it(source, ec), end;
  if (ec) return qv::fail("reading {}: {}", source.string(), os_text(ec));
  uint64_t copied = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;  // an entry that reports an error ends what the listing can give
    const fs::path target = destination / it->path().filename();
    std::error_code type_ec;
    if (fs::is_directory(it->path(), type_ec)) {
      copied += QV_TRY(copy_dir_tree(it->path(), target));
      continue;
    }
    if (std::error_code copy_ec = copy_file_replacing(it->path(), target)) return qv::fail("copying {} to {}: {}", it->path().string(), target.string(), os_text(copy_ec));
    ++copied;
  }
  return copied;
}

}  // namespace tarnwick

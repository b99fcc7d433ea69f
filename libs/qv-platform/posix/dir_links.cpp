/*
 * Tells links from real folders, and makes and removes symbolic links, working on the entry itself
 * and not on what it points to.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "qv-platform/dir_links.h"
#include "qv-platform/dir_links_native.h"

namespace qv::platform {

Result<PathKind> entry_kind(const std::filesystem::path& path) {
  struct stat st {};
  // lstat describes the link itself, so a link whose target is gone still counts as Link, not
  // Missing.
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means a parent in the path is no folder, so nothing can exist there.
    if (errno == ENOENT || errno == ENOTDIR) return PathKind::Missing;
    return fail(Error::os(errno));
  }
  if (S_ISLNK(st.st_mode)) return PathKind::Link;
  if (S_ISDIR(st.st_mode)) return PathKind::Folder;
  return PathKind::Other;
}

Result<void> create_dir_link(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::error_code ec;
  // A relative target stored in a symlink would be resolved from the link's folder, not from the
  // working folder.
  const auto absolute = target.is_absolute() ? target : std::filesystem::absolute(target, ec);
  if (ec) return fail(Error::os(ec.value()).context("linking {} to {}", link.string(), target.string()));
  if (::symlink(absolute.c_str(), link.c_str()) != 0)
    return fail(Error::os(errno).context("linking {} to {}", link.string(), target.string()));
  return {};
}

namespace detail {

Result<void> remove_link_entry(const std::filesystem::path& link) {
  // unlink never follows the link: the folder it names is not touched.
  if (::unlink(link.c_str()) != 0) return fail(Error::os(errno).context("removing the link {}", link.string()));
  return {};
}

}  // namespace detail
}  // namespace qv::platform

/*
 * Answers link questions through entry_kind, which looks at the path itself, and passes a removal
 * to the backend once the entry proves a link.
 */
#include "qv-platform/dir_links.h"

#include "qv-platform/dir_links_native.h"

namespace qv::platform {

bool is_dir_link(const std::filesystem::path& path) {
  auto kind = entry_kind(path);
  return kind && *kind == PathKind::Link;
}

Result<void> remove_dir_link(const std::filesystem::path& link) {
  const auto kind = QV_TRY(entry_kind(link));
  if (kind != PathKind::Link) return fail("{} is not a link", link.string());
  return detail::remove_link_entry(link);
}

}  // namespace qv::platform

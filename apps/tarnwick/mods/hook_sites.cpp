#include "tarnwick/mods/hook_sites.h"

#include <system_error>

#include "qv-core/format.h"
#include "qv-core/utf8.h"
#include "tarnwick/data/listings.h"

namespace tarnwick {

namespace fs = std::filesystem;

bool is_sites_file(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec || st.type() == fs::file_type::not_found || st.type() == fs::file_type::directory) return false;
  const std::string name = qv::utf8_lossy(path.filename().string());
  auto ext = file_extension(name);
  return ext && qv::equal_ignoring_ascii_case(*ext, "sites");
}

std::optional<std::filesystem::path> collect_mod_site_files(FolderListing& listing) {
  return next_matching(listing, [](const std::filesystem::directory_entry& e) -> std::optional<std::filesystem::path> {
    if (!is_sites_file(e.path())) return std::nullopt;
    return e.path();
  });
}

}  // namespace tarnwick

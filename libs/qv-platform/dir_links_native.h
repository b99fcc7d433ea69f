#pragma once
// The backends' half of dir_links: removing an entry already known to be a link.

#include <filesystem>

#include "qv-core/error.h"

namespace qv::platform::detail {

Result<void> remove_link_entry(const std::filesystem::path& link);

}  // namespace qv::platform::detail

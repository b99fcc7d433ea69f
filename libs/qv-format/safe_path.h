#pragma once
// The rule for names taken from a package that become paths under an output folder.

#include <filesystem>
#include <string_view>

#include "qv-core/error.h"

namespace qv::format {

// Succeeds when `name` (a name taken from a package) may be joined under an
// output folder (qv::check_safe_name, the rule for every outside path); else
// "{} names an unsafe path".
Result<void> check_safe_path(std::string_view name);

// The output path for a package name under `root`, backslashes read as separators.
std::filesystem::path unpack_destination(const std::filesystem::path& root, std::string_view name);

}  // namespace qv::format

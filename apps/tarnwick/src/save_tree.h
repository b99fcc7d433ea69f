#pragma once
// Copying folder trees of saves (and of anything else the launcher moves whole).

#include <cstdint>
#include <filesystem>

#include "qv-core/error.h"

namespace tarnwick {

// Creates `destination` with its parents and copies every file of the `source`
// tree to the same relative place, replacing files of the same name; gives the
// number of files copied. The first failure ends the copy: "creating {}: {}",
// "reading {}: {}" or "copying {} to {}: {}".
qv::Result<uint64_t> copy_dir_tree(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace tarnwick

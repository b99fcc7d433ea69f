#pragma once
// Copying folder trees of saves (and of anything else the launcher moves whole).

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "qv-core/error.h"

namespace tarnwick {

// Creates `destination` with its parents and copies every file of the `source`
// tree to the same relative place, replacing files of the same name; gives the
// number of files copied. The first failure ends the copy: "creating {}: {}",
// "reading {}: {}" or "copying {} to {}: {}".
// Copies one file over whatever file `to` names (std::filesystem's own
// overwrite fails on some Windows runtimes when the target exists).
std::error_code copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

qv::Result<uint64_t> copy_dir_tree(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace tarnwick

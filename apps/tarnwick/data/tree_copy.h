#pragma once
// Copying one file over another; whole trees are copied by copy_dir_tree
// (data/file_tree.h).

#include <filesystem>
#include <system_error>

namespace tarnwick {

// Copies one file over whatever file `to` names: to a temporary beside it,
// then renamed over it, so a failed copy leaves the old file in place (and a
// link standing at `to` is replaced, never written through).
std::error_code copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tarnwick

#pragma once
// Copying one file over another; whole trees are copied by copy_dir_tree
// (data/file_tree.h).

#include <filesystem>
#include <system_error>

namespace tarnwick {

// Why a source is refused when it is no regular file; its messages read
// "it is a named pipe (FIFO), not a file" and so on.
enum class NotAFile { pipe = 1, device, socket, other };
const std::error_category& not_a_file_category();
std::error_code make_error_code(NotAFile kind);

// Copies one file over whatever file `to` names: to a temporary beside it,
// then renamed over it, so a failed copy leaves the old file in place (and a
// link standing at `to` is replaced, never written through). A source that is
// a FIFO, a device or a socket is refused (NotAFile) without waiting on it.
std::error_code copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tarnwick

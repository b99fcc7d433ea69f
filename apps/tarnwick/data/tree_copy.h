#pragma once
// Copying one file over another; whole trees are copied by copy_dir_tree
// (data/file_tree.h).

#include <cstdint>
#include <filesystem>
#include <system_error>

namespace tarnwick {

// Why a source is refused when it is no regular file; its messages read
// "it is a named pipe (FIFO), not a file" and so on.
// `changed`: the entry opened is not the one a listing saw ("it changed while
// it was copied"), as when a folder or file is swapped for a link meanwhile.
enum class NotAFile { pipe = 1, device, socket, other, changed };
const std::error_category& not_a_file_category();
std::error_code make_error_code(NotAFile kind);

// An entry as a listing saw it, the entry itself (a link is not followed).
// Device and inode are 0 where the system gives none (Windows).
struct EntryIdentity {
  uint64_t device = 0, inode = 0;
  std::filesystem::file_type type = std::filesystem::file_type::none;
};
std::error_code entry_identity(const std::filesystem::path& path, EntryIdentity& out);

// Copies one file over whatever file `to` names: to a temporary beside it,
// then renamed over it, so a failed copy leaves the old file in place (and a
// link standing at `to` is replaced, never written through). A source that is
// a FIFO, a device or a socket is refused (NotAFile) without waiting on it.
// With `listed`, the source is opened without following a link and must be
// the file listed (NotAFile::changed otherwise), checked on what was opened.
std::error_code copy_file_replacing(const std::filesystem::path& from, const std::filesystem::path& to,
                                    const EntryIdentity* listed = nullptr);

}  // namespace tarnwick

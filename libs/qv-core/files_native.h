#pragma once
// What files.cpp asks of its system backends (posix/files.cpp, win32/files.cpp),
// and the few helpers those share with it. Not for use outside qv-core.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv-core/error.h"

namespace qv {

class File;
class NewFile;

namespace detail {

// ---- from the backend
uint64_t own_pid();
// Whether process `pid` runs (this one included); one we may not look at
// counts as running, so only a writer that is surely gone loses its temporary.
bool process_runs(uint64_t pid);
// Whether an OS error code says that a name is taken.
bool is_exists_code(int code);
// Renames `from` over `to`, the rename itself flushed to the disk (the folder
// fsynced, or MOVEFILE_WRITE_THROUGH); the bare OS error on failure.
Result<void> rename_over_durably(const std::filesystem::path& from, const std::filesystem::path& to);
// Copies what the kernel can of the range without a user buffer; gives how
// many bytes went (0 where the systems cannot), the rest is copy_range's.
Result<uint64_t> copy_in_kernel(const File& source, uint64_t offset, uint64_t size, NewFile& out);
// The size and write time of the file at `path` (links followed) from one
// look at its metadata where the system gives both at once.
std::error_code file_size_and_time(const std::filesystem::path& path, uint64_t& size,
                                   std::filesystem::file_time_type& write_time);

// Which folder `path` leads to, links followed: (device, inode) here,
// (volume serial, file index) on Windows; none when it cannot be looked at.
std::optional<std::pair<uint64_t, uint64_t>> folder_identity(const std::filesystem::path& path);
// Whether `path` itself is a junction or another reparse point, which the
// standard library does not call a link everywhere; false off Windows.
bool is_reparse_point(const std::filesystem::path& path);

// ---- from files.cpp
// The pieces of a relative path already checked by check_safe_name, "." dropped.
std::vector<std::string> pieces_of(std::string_view relative);
std::string link_refusal(const std::filesystem::path& at);
// Bytes copy_range's next call moves from `at` with `remaining` to go.
uint64_t next_piece(uint64_t at, uint64_t remaining);

}  // namespace detail
}  // namespace qv

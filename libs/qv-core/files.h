#pragma once
// File-system helpers: safe writes, renames, tree walks that never follow links,
// and paths from outside input kept under their root.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "qv-core/error.h"

namespace qv {

// Writes `bytes` as the whole content of `tmp` (created or truncated), flushes it
// to the disk and renames it over `target`: a crash leaves either the old file or
// the new one, never half of one. Failures read "writing {tmp}: {os text}" and
// "replacing {target}: {os text}"; after a failed rename `tmp` keeps the new bytes
// and `target` its old content.
Result<void> replace_file_via(const std::filesystem::path& target, const std::filesystem::path& tmp,
                              std::string_view bytes);

// replace_file_via through "<path>.tmp".
Result<void> write_file_atomic(const std::filesystem::path& path, std::span<const uint8_t> data);
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view text);

// Renames `from` to `to` and fails, leaving both alone, when `to` exists.
Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

struct WalkEntry {
  std::filesystem::path path;      // full path
  std::filesystem::path relative;  // below the walked root
  std::filesystem::file_type type; // of the entry itself, links not followed
  uint64_t size = 0;               // regular files only
};

// Visits everything below `root` (not `root` itself), parents before children,
// names sorted. Symbolic links are reported as links and never entered.
// The visitor returns false to stop the walk.
Result<void> walk_tree(const std::filesystem::path& root, const std::function<bool(const WalkEntry&)>& visit);

// Removes `path` and, for a folder, everything in it. Links are removed, never followed.
// A missing path is not an error.
Result<void> remove_tree(const std::filesystem::path& path);

// Joins a relative path taken from outside input (an archive entry, a guest path, a mod file)
// onto `root`. Refuses absolute paths, drive or stream names (':'), NUL, and any ".." that
// would climb out of `root`.
Result<std::filesystem::path> resolve_under(const std::filesystem::path& root, std::string_view relative);

}  // namespace qv

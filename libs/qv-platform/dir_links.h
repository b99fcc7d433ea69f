#pragma once
// Folder links: a junction on Windows (made through the file system's own
// reparse-point call, so no cmd is started), a symbolic link elsewhere.
// Removing one removes the link entry only, never what it names.

#include <cstdint>
#include <filesystem>

#include "qv-core/error.h"

namespace qv::platform {

// What a path itself is, looked at without following a link.
enum class PathKind : uint8_t {
  Missing,
  Link,    // a symbolic link, or on Windows any name-surrogate reparse point (junctions included)
  Folder,
  Other,   // a file, a device, a FIFO ...
};
Result<PathKind> entry_kind(const std::filesystem::path& path);

// Makes `link` (which must not exist) a link to the folder `target`. A
// junction needs an absolute target; a relative one is made absolute first.
Result<void> create_dir_link(const std::filesystem::path& target, const std::filesystem::path& link);

// Whether `path` itself is a link (not followed); false when it is missing or cannot be examined.
bool is_dir_link(const std::filesystem::path& path);

// Removes the link `link` itself; refuses anything that is not a link.
Result<void> remove_dir_link(const std::filesystem::path& link);

}  // namespace qv::platform

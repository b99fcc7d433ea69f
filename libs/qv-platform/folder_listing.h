#pragma once
// One pass over a folder that gives each entry's kind and a regular file's size
// without following links, at the cost the system's own listing has: the kind
// comes with the listing, and only files are asked for their size.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "qv-core/error.h"

namespace qv::platform {

enum class EntryKind : uint8_t { File, Folder, Link, Other };

struct FolderEntry {
  std::filesystem::path name;  // the entry's own name, never "." or ".."
  EntryKind kind = EntryKind::Other;
  uint64_t size = 0;  // a regular file's length; 0 for everything else
};

// Whether a listing reads file sizes. Without them a file's size is 0 where the
// system does not give sizes with the listing (POSIX), and most entries cost
// no call of their own.
enum class ListSizes : uint8_t { Read, Skip };

// The folder's entries in the order the system returns them. An entry that
// vanishes while the folder is read is left out; a folder that cannot be
// opened is an error with the system's text.
Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder, ListSizes sizes = ListSizes::Read);

// When a folder's entries last changed, and when the folder itself did (a
// rename or a move changes the latter), in nanoseconds since 1970.
struct FolderStamp {
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const FolderStamp&) const = default;
};

// A folder held open, to ask about its entries by name without walking its
// path again each time.
class OpenFolder {
 public:
  static Result<OpenFolder> open(const std::filesystem::path& folder);
  OpenFolder(OpenFolder&& other) noexcept;
  OpenFolder& operator=(OpenFolder&& other) noexcept;
  ~OpenFolder();

  // The length of the regular file `name` in the folder, links not followed;
  // nothing for a link, a folder, anything else, or a name that is not there.
  std::optional<uint64_t> regular_file_size(const std::filesystem::path& name) const;

  // The folder's stamp; nothing once the folder has been removed.
  std::optional<FolderStamp> stamp() const;

 private:
  OpenFolder() = default;
#if defined(_WIN32)
  std::filesystem::path path_;
#else
  int fd_ = -1;
#endif
};

}  // namespace qv::platform

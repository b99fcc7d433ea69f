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

// The folder's entries in the order the system returns them. An entry that
// vanishes while the folder is read is left out; a folder that cannot be
// opened is an error with the system's text.
Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder);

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

 private:
  OpenFolder() = default;
#if defined(_WIN32)
  std::filesystem::path path_;
#else
  int fd_ = -1;
#endif
};

}  // namespace qv::platform

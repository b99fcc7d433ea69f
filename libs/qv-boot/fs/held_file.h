#pragma once
// Host files of a folder mount reached without ever following a link: the
// folders from the mount's root down to the file are opened one handle at a
// time (openat with O_NOFOLLOW here), so a link swapped in by another process
// between a check and a use is met, never followed. An open guest file holds
// its host file from OpenFile to CloseFile: a later swap of its name cannot
// send the guest's writes or resizes anywhere else.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "qv-core/bytes.h"
#include "qv-core/error.h"

namespace qv::boot::fs {

// The elements of a guest path below its mount's root, as resolve_fs_path split them.
using PathParts = std::vector<std::filesystem::path>;

// Whether `e` says a link stood on the way (ELOOP for the walk's refusal).
bool met_a_link(const Error& e);
// Whether `e` is the OS saying that the name is missing or is not of the kind asked for.
bool is_not_found(const Error& e);
bool is_already_there(const Error& e);

class HeldFile {
 public:
  // Opens the existing regular file `parts` below `root` for reading, and for
  // writing too when `write`. A link on the way fails with ELOOP; a missing
  // name, a folder or anything else that is not a regular file with ENOENT.
  static Result<HeldFile> open(const std::filesystem::path& root, const PathParts& parts, bool write);
  // Creates `parts` below `root` exclusively (nothing may stand there, not even
  // a link) with `size` zero bytes.
  static Result<void> create(const std::filesystem::path& root, const PathParts& parts, uint64_t size);

  HeldFile(HeldFile&& other) noexcept;
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile();

  // The current length; ENOENT once the file was deleted from its folder.
  Result<uint64_t> size() const;
  // Fills `out` from `offset`, which the caller keeps within the file.
  Result<void> read_at(uint64_t offset, std::span<uint8_t> out) const;
  Result<void> write_at(uint64_t offset, std::span<const uint8_t> bytes);
  Result<void> resize(uint64_t size);

 private:
  HeldFile() = default;
  NativeHandle handle_ = kNoHandle;
};

// Creates the folder `parts` below `root` (its parent must exist).
Result<void> create_folder_under(const std::filesystem::path& root, const PathParts& parts);
// Removes the regular file `parts` below `root`; ENOENT when no regular file stands there.
Result<void> remove_file_under(const std::filesystem::path& root, const PathParts& parts);

}  // namespace qv::boot::fs

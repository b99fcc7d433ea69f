#pragma once
// What the fs handlers share with the mounts and listings of fs.cpp; private to fs/.

#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "qv-boot/fs/fs.h"
#include "qv-boot/hle/host_state.h"
#include "qv-core/error.h"
#include "qv-platform/folder_listing.h"

namespace qv::boot::fs {

// "{doing} {path}: {why}", keeping the cause's kind and OS code.
Error io_error(std::string_view doing, const std::filesystem::path& path, const Error& why);
Error io_error(std::string_view doing, const std::filesystem::path& path, const std::error_code& ec);

// What a link met on the way to a guest path stops the run with.
Error link_met(std::string_view guest_path);

// Whether the host path lies in the open .nup RomFS, whose files are package entries.
bool inside_nup_romfs(lift::Interpreter& interp, const std::filesystem::path& host_path);

// An open folder's entries as the guest reads them, kept between calls on its handle.
struct CurrentListing {
  std::shared_ptr<const std::vector<DirEntryInfo>> entries;
  // A host folder's: the entries' host names, and the folder to read their sizes in.
  std::shared_ptr<const std::vector<std::filesystem::path>> names;
  std::shared_ptr<const platform::OpenFolder> folder;
};
Result<CurrentListing> current_listing(lift::Interpreter& interp, uint64_t handle, const FsOpenDir& dir);
// Drops the listing kept for a closed folder handle.
void forget_listing(lift::Interpreter& interp, uint64_t handle);

}  // namespace qv::boot::fs

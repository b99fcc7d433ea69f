#pragma once
// Filtered folder listings: each member pulls the next matching entry out of a
// listing the caller opened, skipping entries that cannot be read. None sorts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// One folder's entries in the platform's order. An entry that cannot be read
// ends nothing: it is passed over.
class FolderListing {
 public:
  // An empty listing when the folder cannot be opened.
  explicit FolderListing(const std::filesystem::path& folder);
  // The next entry, or none at the end.
  std::optional<std::filesystem::directory_entry> next();

 private:
  std::filesystem::directory_iterator it_;
};

// The part of a file name after its last "."; none for "..", or when the only
// "." is the first character, or when there is no ".".
std::optional<std::string_view> file_extension(std::string_view name);

struct LogFile {
  std::filesystem::path path;
  int64_t time = 0;  // last write, 100-nanosecond units since 1601
};
struct VersionFolder {
  std::vector<uint32_t> version;
  std::string name;
};

// Entries whose extension is exactly "log".
std::optional<LogFile> next_log_file(FolderListing& listing);
// The latest written of `best` and the log files left in the listing; on equal
// times the one listed later wins.
LogFile newest_log_file(LogFile best, FolderListing& listing);
// Hook-site files.
std::optional<std::filesystem::path> collect_mod_site_files(FolderListing& listing);
// Folders (links followed).
std::optional<std::filesystem::path> next_subfolder(FolderListing& listing);
// Files ending ".ini" in any letter case, as the name without that extension.
std::optional<std::string> next_preset_file(FolderListing& listing);
// Folders named as a version (3.25.1).
std::optional<VersionFolder> collect_version_folders(FolderListing& listing);
// Folders named as a Windows SDK version (10.0.22621.0).
std::optional<VersionFolder> collect_sdk_version_folders(FolderListing& listing);

// 100-nanosecond units since 1601 of a file time, the platforms' common scale.
int64_t file_time_ticks(std::filesystem::file_time_type t);

}  // namespace tarnwick

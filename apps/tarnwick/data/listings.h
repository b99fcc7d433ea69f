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

// The walk every member shares, here and in the areas that list their own
// kinds of entry: the first entry for which `item` gives a value.
template <typename Item>
auto next_matching(FolderListing& listing, Item item)
    -> decltype(item(std::declval<const std::filesystem::directory_entry&>())) {
  while (auto entry = listing.next())
    if (auto found = item(*entry)) return found;
  return std::nullopt;
}

// An entry's file name as text; whether it is a folder (links followed, a
// failed query is not one).
std::string name_text(const std::filesystem::directory_entry& e);
bool is_folder(const std::filesystem::directory_entry& e);

// The part of a file name after its last "."; none for "..", or when the only
// "." is the first character, or when there is no ".".
std::optional<std::string_view> file_extension(std::string_view name);

struct LogFile {
  std::filesystem::path path;
  int64_t time = 0;  // last write, 100-nanosecond units since 1601
};

// Entries whose extension is exactly "log".
std::optional<LogFile> next_log_file(FolderListing& listing);
// The latest written of `best` and the log files left in the listing; on equal
// times the one listed later wins.
LogFile newest_log_file(LogFile best, FolderListing& listing);
// Folders (links followed).
std::optional<std::filesystem::path> next_subfolder(FolderListing& listing);
// Files ending ".ini" in any letter case, as the name without that extension.
std::optional<std::string> next_preset_file(FolderListing& listing);

// 100-nanosecond units since 1601 of a file time, the platforms' common scale.
int64_t file_time_ticks(std::filesystem::file_time_type t);

}  // namespace tarnwick

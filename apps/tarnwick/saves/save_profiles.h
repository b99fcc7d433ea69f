#pragma once
// The save root: the emulated save (account\<user id>\000), the profiles
// (independent playthroughs, one folder each) and the backups of whatever an
// operation moved aside. Saves are never deleted to make room.
//
//   Layout and names      kSaveUserId, is_slot_file, unix_time_text, title_id_text
//   Finding a save        has_slot_folder .. find_save_source
//   Profiles              list_profiles .. check_profile_slots
//   Slot files            list_save_slots .. backup_slot_file
//   Owner id              read_save_owner_id

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/error.h"
#include "tarnwick/data/listings.h"

namespace tarnwick {

// --- Layout and names

inline constexpr std::string_view kSaveUserId = "0100000000000000706d63524b564152";
inline constexpr std::string_view kEmptyProfileMarker = ".tarnwick-empty";

// save root\account\<user id>
std::filesystem::path save_user_dir(const std::filesystem::path& save_root);
// save root\.staging: where every save write builds its new tree first.
std::filesystem::path save_staging_parent(const std::filesystem::path& save_root);
// The owner id as 16 upper-case hexadecimal digits: the folder emulators keep the game's save in.
std::string title_id_text(uint64_t owner);
// Extension-less files that are not the marker, a meta file or "global".
bool is_slot_file(const std::filesystem::path& path);
// Whole seconds since 1970 in decimal, "0" for a clock before it.
std::string unix_time_text();

// --- Finding a save inside a folder

struct SaveSource {
  enum class Kind : uint8_t { UserFolder, SlotFolder };
  Kind kind = Kind::UserFolder;
  std::filesystem::path folder;
};

bool has_slot_folder(const std::filesystem::path& folder);
std::optional<std::filesystem::path> find_account_dir(const std::filesystem::path& folder);
std::optional<std::filesystem::path> find_save_user_dir(const std::filesystem::path& account);
std::optional<std::filesystem::path> find_title_dir(const std::filesystem::path& folder, std::string_view title);
std::optional<std::filesystem::path> find_title_dir_below(const std::filesystem::path& folder, std::string_view title);
std::optional<SaveSource> find_save_source(const std::filesystem::path& source, uint64_t owner);

// Listing steps: each pulls the next matching entry out of a listing.
struct SaveUserCandidate {
  std::string name;
  std::optional<int64_t> newest;  // of A\000
  std::filesystem::path user_dir;  // A
};
std::optional<SaveUserCandidate> next_save_user_dir(FolderListing& listing);
std::optional<std::filesystem::path> next_slot_folder_child(FolderListing& listing);

// --- Profiles

struct SaveProfile {
  std::string name;  // the folder's name, invalid sequences replaced
  std::filesystem::path path;
  uint64_t files = 0;
  std::optional<int64_t> newest = std::nullopt;  // file_time_ticks
};

struct ProfileCheck {
  std::vector<std::string> problems;
  uint64_t slots = 0;
  uint64_t readable = 0;
};

std::optional<SaveProfile> next_profile_entry(FolderListing& listing);
// save root\profiles, by full Unicode lower-cased name, stably.
std::vector<SaveProfile> list_profiles(const std::filesystem::path& save_root);
qv::Result<std::string> validate_profile_name(std::string_view name);
qv::Result<SaveProfile> create_profile(const std::filesystem::path& save_root, std::string_view name,
                                       const std::filesystem::path& source, uint64_t owner);
// Builds a profile folder in the staging with `fill`, then switches it in as
// profiles\<folder> by a rename (moving what stands there to `aside` first,
// when given): a kill leaves no half profile listed. The new profile.
qv::Result<SaveProfile> stage_profile(const std::filesystem::path& save_root, const std::string& folder,
                                      std::string_view what, const std::optional<std::filesystem::path>& aside,
                                      const std::function<qv::Result<void>(const std::filesystem::path& staged)>& fill);
qv::Result<SaveProfile> duplicate_profile(const std::filesystem::path& save_root, const std::filesystem::path& existing,
                                          std::string_view new_name);
qv::Result<uint64_t> keep_save_as_profile(const std::filesystem::path& save_root, std::string_view name,
                                          std::string_view stamp);
struct ExportedProfile {
  std::filesystem::path folder;
  uint64_t files = 0;
};
qv::Result<ExportedProfile> export_profile(const std::filesystem::path& profile, const std::filesystem::path& destination,
                                           uint64_t owner);
bool is_empty_profile(const std::filesystem::path& folder);
bool save_matches_profile(const std::filesystem::path& profile, const std::filesystem::path& save_root);
// The same comparison against any user folder (a staged copy before it is switched in).
bool tree_matches_profile(const std::filesystem::path& profile, const std::filesystem::path& user_folder);
ProfileCheck check_profile_slots(const SaveProfile& profile);

// --- Slot files of the current save

struct SlotFile {
  std::filesystem::path path;
  std::optional<int64_t> modified;  // file_time_ticks
  uint64_t size = 0;
};

std::vector<SlotFile> list_save_slots(const std::filesystem::path& save_root);
struct SlotPathParts {
  std::filesystem::path folder;
  std::string name;
};
std::optional<SlotPathParts> split_slot_path(const std::filesystem::path& slot);
// N.bak (else N.orig) first, then N.bak<number> by number.
std::vector<std::filesystem::path> list_slot_backups(const std::filesystem::path& slot);
// Moves the slot to backups\<stamp>-<name> (" (2)", " (3)" ... when taken).
qv::Result<std::filesystem::path> backup_slot_file(const std::filesystem::path& save_root,
                                                   const std::filesystem::path& slot, std::string_view stamp);

// --- Owner id

// The u64 at 0x3078 of control.nacp, when the file is longer than 0x307F bytes and it is not 0.
std::optional<uint64_t> read_save_owner_id(const std::filesystem::path& control_nacp);

// Renames `from` to `to`, or to "{to} (2)", "{to} (3)" ... when the name is
// taken; never replaces anything. The path it now has.
qv::Result<std::filesystem::path> rename_to_free_name(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tarnwick

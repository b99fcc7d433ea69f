/*
 * Finds a save inside folders of differing layout, keeps copies of it as named profiles, compares
 * and checks those copies, and lists or sets aside single slot files. New profiles, whether
 * imported, duplicated or kept from the current save, pass through stage_profile, which fills a
 * staging folder and renames it into place, so a half-made copy is not listed. Nothing is cached
 * between calls: the state is the folders under the save root, and it can change between a check
 * and the step after it. For that reason the moves report a taken name themselves instead of
 * relying on an earlier test.
 */
#include "tarnwick/saves/save_profiles.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/format.h"
#include "qv-core/utf8.h"
#include "tarnwick/data/tree_switch.h"
#include "tarnwick/mods/mods.h"
#include "tarnwick/data/file_tree.h"
#include "tarnwick/saves/savefile.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Leans towards "taken": a link whose target is gone counts as present, and so does a path whose
// status cannot be read, because only a definite not_found gives false.
bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// The file name as valid text; none when it is not.
std::optional<std::string> valid_name(const fs::path& p) {
  std::string n = p.filename().string();
  if (!qv::utf8_valid(n)) return std::nullopt;
  return n;
}

// Not the marker and not a meta file: a name that can be part of a save.
bool not_launcher_file(std::string_view name) { return name != kEmptyProfileMarker && !name.ends_with(".meta"); }


// Visits every file below `root` that list_tree_files lists, on the same walk:
// links and what cannot be read are passed over.
template <typename Visit>
void walk_files(const fs::path& root, Visit visit) {
  (void)walk_save_tree(root, [&](const qv::WalkEntry& e) {
    // Tested by exclusion, so anything that is not a folder, a link or unknown reaches visit, not
    // regular files alone.
    if (e.type != fs::file_type::directory && e.type != fs::file_type::symlink && e.type != fs::file_type::unknown)
      visit(e);
  });
}

}  // namespace

// ---------------------------------------------------------------- layout and names

fs::path save_user_dir(const fs::path& save_root) { return save_root / "account" / std::string(kSaveUserId); }

// Lies under the save root, beside the profiles, so that a finished tree can be put in place by
// renaming instead of by a second copy.
fs::path save_staging_parent(const fs::path& save_root) { return save_root / ".staging"; }

// Sixteen upper-case hex digits padded with zeros: 0x100 gives "0000000000000100". Lookups by this
// text ignore case.
std::string title_id_text(uint64_t owner) { return fmt::format("{:016X}", owner); }

bool is_slot_file(const fs::path& path) {
  if (!path.has_filename()) return false;
  const auto name = valid_name(path);
  if (!name || name->empty()) return false;
  // The search starts at the second character, so a leading dot is allowed and a later one is not.
  // This keeps "X.bak", "X.bak2" and "X.orig" from being counted as slots.
  if (name->find('.', 1) != std::string::npos) return false;
  return not_launcher_file(*name) && !qv::equal_ignoring_ascii_case(*name, "global");
}

std::string unix_time_text() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives "0", so the text has no minus sign that could be mistaken for
  // the "-" joining a stamp to a name.
  return fmt::format("{}", secs < 0 ? 0 : secs);
}

// Finds the first run of digits that qualifies and splits the name around it. "1700000000-Anna"
// gives the time "2023-11-14 22:13 UTC" and the rest "Anna". None means that the name holds no
// stamp.
std::optional<StampedName> stamped_name(std::string_view name) {
  // Nine to eleven digits standing alone between "-", " " or the ends: from
  // 1973 to well past 5000, and no shorter run of digits a name may hold.
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t i = 0; i < name.size();) {
    if (!is_digit(name[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < name.size() && is_digit(name[end])) ++end;
    // The neighbours must be separators, so the digits in "x1700000000" are not taken for a time.
    const bool left = i == 0 || name[i - 1] == '-' || name[i - 1] == ' ';
    const bool right = end == name.size() || name[end] == '-' || name[end] == ' ';
    if (left && right && end - i >= 9 && end - i <= 11) {
      int64_t secs = 0;
      // Cannot overflow or fail: the run is digits only, and eleven of them fit easily in 64 bits.
      std::from_chars(name.data() + i, name.data() + end, secs);
      const int64_t days = secs / 86400, in_day = secs % 86400;
      // Civil date from days since 1970 (proleptic Gregorian).
      const int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
      // Years are counted from 1 March here, which puts the leap day at the end of a year. For
      // 1700000000, days is 19675, z 739143, era 5 and doe 8658, which makes yoe 23.
      const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
      // mp counts months from March, 0 being March and 11 February. In the same example doy is 258
      // and mp is 8, which the next line turns into day 14 of month 11.
      const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
      const int64_t day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
      // January and February end a March-based year but belong to the next calendar year, hence
      // the added 1.
      const int64_t year = yoe + era * 400 + (month <= 2);
      StampedName out;
      out.when = fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", year, month, day, in_day / 3600, in_day / 60 % 60);
      // Drop the stamp with one "-" that joins it to the rest.
      size_t cut_from = i, cut_to = end;
      // Only one dash goes, the right one first: "A-1700000000-B" becomes "A-B", and
      // "Anna-1700000000" becomes "Anna".
      if (cut_to < name.size() && name[cut_to] == '-') ++cut_to;
      else if (cut_from > 0 && name[cut_from - 1] == '-') --cut_from;
      out.rest = qv::trim_whitespace(std::string(name.substr(0, cut_from)) + std::string(name.substr(cut_to)));
      return out;
    }
    // Skips the whole run, so a part of a longer number is never tested by itself.
    i = end;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- finding a save

bool has_slot_folder(const fs::path& folder) {
  // An empty "000" does not count, so a folder skeleton without files is not taken for a save.
  return is_dir(folder / "000") && tree_file_stats(folder / "000").files > 0;
}

// The listing keeps its place, so repeated calls give one child at a time and a caller can stop
// early.
std::optional<fs::path> next_slot_folder_child(FolderListing& listing) {
  return next_matching(listing, [](const fs::directory_entry& e) -> std::optional<fs::path> {
    if (!is_folder(e) || !has_slot_folder(e.path())) return std::nullopt;
    return e.path();
  });
}

// Accepts the folder itself or, failing that, its one child with a "000". With two such children
// there is no telling which is meant, and the answer is none.
std::optional<fs::path> find_account_dir(const fs::path& folder) {
  if (has_slot_folder(folder)) return folder;
  FolderListing listing(folder);
  std::optional<fs::path> only;
  while (auto child = next_slot_folder_child(listing)) {
    if (only) return std::nullopt;
    only = std::move(child);
  }
  return only;
}

std::optional<SaveUserCandidate> next_save_user_dir(FolderListing& listing) {
  return next_matching(listing, [](const fs::directory_entry& e) -> std::optional<SaveUserCandidate> {
    if (!is_folder(e)) return std::nullopt;
    auto user = find_account_dir(e.path());
    if (!user) return std::nullopt;
    // The time comes from the files in "000" alone, so a change elsewhere in the user folder does
    // not affect the ranking in find_save_user_dir.
    return SaveUserCandidate{name_text(e), tree_file_stats(*user / "000").newest, *user};
  });
}

std::optional<fs::path> find_save_user_dir(const fs::path& account) {
  // The folder with the fixed user id wins outright, even when another user's save is newer.
  if (auto fixed = find_account_dir(account / std::string(kSaveUserId))) return fixed;
  FolderListing listing(account);
  std::vector<SaveUserCandidate> candidates;
  while (auto c = next_save_user_dir(listing)) candidates.push_back(std::move(*c));
  if (candidates.empty()) return std::nullopt;
  // Newest first, undated ones last, and the name settles ties so that the choice does not depend
  // on listing order. Times of 5, 9 and none come out as 9, 5, none.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.newest.has_value() != b.newest.has_value()) return a.newest.has_value();
    if (a.newest && *a.newest != *b.newest) return *a.newest > *b.newest;
    return a.name < b.name;
  });
  return candidates.front().user_dir;
}

std::optional<fs::path> find_title_dir(const fs::path& folder, std::string_view title) {
  FolderListing listing(folder);
  return next_matching(listing, [&](const fs::directory_entry& e) -> std::optional<fs::path> {
    if (!is_folder(e) || !qv::equal_ignoring_ascii_case(e.path().filename().string(), title)) return std::nullopt;
    // A matching folder without files is passed over and the listing continues, so an empty
    // leftover does not hide a filled one.
    if (tree_file_stats(e.path()).files == 0) return std::nullopt;
    return e.path();
  });
}

std::optional<fs::path> find_title_dir_below(const fs::path& folder, std::string_view title) {
  FolderListing listing(folder);
  while (auto child = next_subfolder(listing))
    if (auto found = find_title_dir(*child, title)) return found;
  return std::nullopt;
}

// Tries the layouts in a fixed order and returns the first hit: account folders, a bare user
// folder, folders named after the title id at growing depth, and last a plain folder of slot
// files. The order matters because one source can fit several of them, and the loose last test
// must not come before the precise ones.
std::optional<SaveSource> find_save_source(const fs::path& source, uint64_t owner) {
  using Kind = SaveSource::Kind;
  const std::string title = title_id_text(owner);
  // A title folder may hold a "000" or the slot files directly; the kind tells copy_source which
  // of the two it has.
  const auto typed = [](const fs::path& f) {
    return SaveSource{has_slot_folder(f) ? Kind::UserFolder : Kind::SlotFolder, f};
  };
  // Covers the case where the account folder itself was picked. If it holds no save, the search
  // goes on with the other layouts.
  if (qv::equal_ignoring_ascii_case(qv::utf8_lossy(source.filename().string()), "account"))
    if (auto user = find_save_user_dir(source)) return SaveSource{Kind::UserFolder, *user};
  for (const fs::path& base : {source, source / "save", source / "data", source / "data" / "save"})
    if (auto user = find_save_user_dir(base / "account")) return SaveSource{Kind::UserFolder, *user};
  if (has_slot_folder(source)) return SaveSource{Kind::UserFolder, source};
  if (auto f = find_title_dir(source, title)) return typed(*f);
  if (auto f = find_title_dir_below(source, title)) return typed(*f);
  // Looks one and two levels below each child, so under source itself a title folder is found up
  // to three levels down. The nand path goes first, being the more exact place.
  for (const fs::path& root : {source / "nand" / "user" / "save", source}) {
    FolderListing listing(root);
    while (auto child = next_subfolder(listing)) {
      if (auto f = find_title_dir(*child, title)) return typed(*f);
      if (auto f = find_title_dir_below(*child, title)) return typed(*f);
    }
  }
  std::error_code ec;
  fs::directory_iterator it(source, ec), end;
  if (ec) return std::nullopt;
  bool save_file = false;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // One subfolder is enough to refuse: only a flat folder can be read as loose slot files, and a
    // larger tree that merely contains a file with a fitting name is not.
    if (is_folder(*it)) return std::nullopt;
    const auto name = valid_name(it->path());
    if (!name || !not_launcher_file(*name)) continue;
    // A "global" file is enough to recognise a save, although is_slot_file does not count it as a
    // slot.
    if (is_slot_file(it->path()) || qv::equal_ignoring_ascii_case(*name, "global")) save_file = true;
  }
  if (save_file) return SaveSource{Kind::SlotFolder, source};
  return std::nullopt;
}

// ---------------------------------------------------------------- profiles

std::optional<SaveProfile> next_profile_entry(FolderListing& listing) {
  return next_matching(listing, [](const fs::directory_entry& e) -> std::optional<SaveProfile> {
    if (!is_folder(e)) return std::nullopt;
    const TreeStats stats = tree_file_stats(e.path());
    return SaveProfile{name_text(e), e.path(), stats.files, stats.newest};
  });
}

std::vector<SaveProfile> list_profiles(const fs::path& save_root) {
  FolderListing listing(save_root / "profiles");
  // The lower-cased name is kept beside each profile, so it is worked out once and not at each
  // comparison of the sort.
  std::vector<std::pair<std::string, SaveProfile>> keyed;
  while (auto p = next_profile_entry(listing)) keyed.emplace_back(qv::utf8_lower(p->name), std::move(*p));
  // Being stable, the sort leaves names that differ only in case in listing order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SaveProfile> out;
  out.reserve(keyed.size());
  for (auto& [key, p] : keyed) out.push_back(std::move(p));
  return out;
}

qv::Result<std::string> validate_profile_name(std::string_view name) {
  const std::string trimmed(qv::trim_whitespace(name));
  if (trimmed.empty()) return qv::fail("a profile needs a name");
  // Refuses a name that would have to be altered, so the profile is called exactly what was typed,
  // apart from the outer white space.
  if (safe_folder_name(trimmed) != trimmed)
    return qv::fail("use a name without path separators, control characters or a trailing dot");
  return trimmed;
}

namespace {

SaveProfile profile_of(std::string name, const fs::path& folder) {
  const TreeStats stats = tree_file_stats(folder);
  return SaveProfile{std::move(name), folder, stats.files, stats.newest};
}

// Both kinds end up in the same layout: loose slot files are put under "000", where
// has_slot_folder and the current save expect them.
qv::Result<uint64_t> copy_source(const SaveSource& found, const fs::path& user_folder) {
  if (found.kind == SaveSource::Kind::SlotFolder) return copy_slot_files(found.folder, user_folder / "000");
  return copy_dir_tree(found.folder, user_folder);
}

}  // namespace

qv::Result<SaveProfile> create_profile(const fs::path& save_root, std::string_view name, const fs::path& source,
                                       uint64_t owner) {
  const std::string valid = QV_TRY(validate_profile_name(name));
  if (!is_dir(source)) return qv::fail("{} is not a folder", source.string());
  const fs::path profile = save_root / "profiles" / valid;
  // An early answer before any copying. A profile that appears during the copy is met again in
  // stage_profile.
  if (exists_at(profile)) return qv::fail("there is already a profile called {}", valid);
  const fs::path resolved_profile = resolved_path(profile);
  if (path_within(resolved_path(source), resolved_profile)) return qv::fail("the import source overlaps the profile folder");
  const auto found = find_save_source(source, owner);
  if (!found)
    return qv::fail(
        "{} does not hold a save this game can read: pick the folder that contains its 000 save folder, its account "
        "folder, or an exported profile",
        source.string());
  // Tested again for the folder actually found: source can lie outside the profile while the save
  // found below it does not.
  if (path_within(resolved_path(found->folder), resolved_profile))
    return qv::fail("the import source overlaps the profile folder");
  // Built and slot-checked in the staging: only a whole, checked profile is ever listed.
  return stage_profile(save_root, valid, "profile creation", {}, [&](const fs::path& staged) -> qv::Result<void> {
    QV_TRY(copy_source(*found, staged));
    const ProfileCheck check = check_profile_slots(profile_of(valid, staged));
    // A single unreadable slot refuses the whole import. The first problem becomes the message,
    // and a save without slots has one too, because check_profile_slots adds it.
    if (check.problems.empty() && check.slots > 0 && check.readable == check.slots) return {};
    if (!check.problems.empty()) return qv::fail("{}", check.problems.front());
    return qv::fail("the backup has no readable save slots");
  });
}

qv::Result<SaveProfile> duplicate_profile(const fs::path& save_root, const fs::path& existing, std::string_view new_name) {
  // Unlike create_profile, this adapts an unsuitable name instead of refusing it, so the resulting
  // folder can differ from new_name.
  const std::string folder = safe_folder_name(new_name);
  const fs::path d = save_root / "profiles" / folder;
  if (exists_at(d)) return qv::fail("there is already a profile called {}", folder);
  return stage_profile(save_root, folder, "profile creation", {}, [&](const fs::path& staged) -> qv::Result<void> {
    // Slots are not decoded here, so a profile with a damaged slot can still be duplicated.
    QV_TRY(copy_dir_tree(existing, staged));
    return {};
  });
}

// Runs fill on a path inside a new staging folder and then renames the result to its place under
// profiles. When fill fails, target has not been touched. With aside set, the profile already at
// target is moved there as part of the same switch.
qv::Result<SaveProfile> stage_profile(const fs::path& save_root, const std::string& folder, std::string_view what,
                                      const std::optional<fs::path>& aside,
                                      const std::function<qv::Result<void>(const fs::path& staged)>& fill) {
  const fs::path target = save_root / "profiles" / folder;
  StagingFolder staging = QV_TRY(StagingFolder::create(save_staging_parent(save_root), what));
  // The path is handed over without being created; fill is expected to make it.
  const fs::path staged = staging.path() / "tree";
  QV_TRY(fill(staged));
  std::error_code ec;
  fs::create_directories(staged, ec);  // a fill that copied nothing still makes a folder
  fs::create_directories(target.parent_path(), ec);
  if (ec) return qv::fail("creating {}: {}", target.parent_path().string(), ec.message());
  std::vector<SwitchRename> renames;
  // The order counts: the old profile has to leave target before the staged one can take that
  // name.
  if (aside) renames.push_back({target, *aside});
  renames.push_back({staged, target});
  if (auto switched = switch_trees(staging, renames); !switched) {
    if (exists_at(target)) return qv::fail("there is already a profile called {}", folder);
    return std::unexpected(switched.error());
  }
  // Counted at the final place, so the path and the figures returned describe the profile as it
  // now stands.
  return profile_of(folder, target);
}

// Tries "X", then "X (2)", "X (3)" and so on. The rename itself refuses an existing target, so no
// separate test is needed and nothing can slip in between test and move.
qv::Result<fs::path> rename_to_free_name(const fs::path& from, const fs::path& to) {
  for (int n = 1;; ++n) {
    fs::path target = to;
    if (n > 1) target += fmt::format(" ({})", n);
    auto moved = qv::rename_no_replace(from, target);
    if (moved) return target;
    // Only a taken name is worth another try; other errors come back at once. The limit of 1000
    // keeps the loop finite, and the last clash is then returned.
    if (!qv::already_exists(moved.error()) || n >= 1000) return std::unexpected(moved.error());
  }
}

// Copies the current save into a profile, leaving the save where it is, and returns the number
// copied. An existing profile of that name is replaced, with the old one moved into the backups.
qv::Result<uint64_t> keep_save_as_profile(const fs::path& save_root, std::string_view name, std::string_view stamp) {
  const std::string folder = safe_folder_name(name);
  const fs::path current = save_user_dir(save_root);
  if (tree_file_stats(current).files == 0) return qv::fail("there is no save to keep yet");
  const fs::path d = save_root / "profiles" / folder;
  std::optional<fs::path> aside;
  // The backups folder is made only when there is an old profile to move, so a first save under a
  // name leaves no empty folder behind.
  if (exists_at(d)) {
    std::error_code ec;
    fs::create_directories(save_root / "backups", ec);
    if (ec) return qv::fail("{}", ec.message());
    // With stamp 1700000000 and folder "Anna" this is "1700000000-profile-Anna", a form that
    // stamped_name can split again into the time and "profile-Anna".
    const fs::path first = save_root / "backups" / fmt::format("{}-profile-{}", stamp, folder);
    aside = first;
    // Each try starts from the first name, so the result is "X (3)" and not "X (2) (3)".
    for (int n = 2; exists_at(*aside) && n < 1000; ++n) aside = fs::path(first.string() + fmt::format(" ({})", n));
    // The loop also ends when its numbers run out, so the last name still has to be tested.
    if (exists_at(*aside)) return qv::fail("moving the old profile aside: {}", std::make_error_code(std::errc::file_exists).message());
  }
  uint64_t copied = 0;
  auto made = stage_profile(save_root, folder, "profile creation", aside, [&](const fs::path& staged) -> qv::Result<void> {
    copied = QV_TRY(copy_dir_tree(current, staged));
    return {};
  });
  if (!made) {
    if (aside && made.error().text().starts_with("moving "))
      return qv::fail("moving the old profile aside: {}", made.error().text());
    return std::unexpected(made.error());
  }
  return copied;
}

qv::Result<ExportedProfile> export_profile(const fs::path& profile, const fs::path& destination, uint64_t owner) {
  // The folder is named after the title id, so find_save_source recognises the export again when
  // pointed at destination.
  const fs::path target = destination / title_id_text(owner);
  if (exists_at(target)) return qv::fail("{} already exists; choose an empty folder", target.string());
  const uint64_t files = QV_TRY(copy_dir_tree(profile, target));
  return ExportedProfile{target, files};
}

// Needs the marker and no other file, and even a ".meta" file counts as another. Subfolders
// without files do not matter, since only files are looked at.
bool is_empty_profile(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_regular_file(folder / std::string(kEmptyProfileMarker), ec)) return false;
  for (const fs::path& f : list_tree_files(folder))
    if (f.filename() != std::string(kEmptyProfileMarker)) return false;
  return true;
}

bool save_matches_profile(const fs::path& profile, const fs::path& save_root) {
  return tree_matches_profile(profile, save_user_dir(save_root));
}

namespace {

// Equal bytes, read in pieces: a save file of any size costs two buffers,
// never its size, and the first difference ends the read. (A digest kept by
// size and write time would miss a rewrite within the file system's time
// step, which is milliseconds on Linux.)
bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
  if (!in_a || !in_b) return false;
  constexpr size_t kPiece = size_t{1} << 20;
  std::vector<char> piece_a(kPiece), piece_b(kPiece);
  for (;;) {
    in_a.read(piece_a.data(), std::streamsize(kPiece));
    in_b.read(piece_b.data(), std::streamsize(kPiece));
    const std::streamsize got = in_a.gcount();
    // Comparing the counts catches a file that changed length after its size was checked; only the
    // bytes actually read are then compared.
    if (got != in_b.gcount() || !std::equal(piece_a.begin(), piece_a.begin() + got, piece_b.begin())) return false;
    // A short read is either the end or an error, and only the end sets eof. A file of exactly 1
    // MiB fills the first piece, reads 0 bytes in the next round and ends here as equal.
    if (got < std::streamsize(kPiece)) return in_a.eof() && in_b.eof();
  }
}

}  // namespace

// Works in one direction: each file of the profile must have an equal one in current, while extra
// files in current do not count as a difference.
bool tree_matches_profile(const fs::path& profile, const fs::path& current) {
  uint64_t compared = 0;
  for (const fs::path& file : list_tree_files(profile)) {
    // The launcher's own files are left out of the comparison. A name that is not valid text
    // cannot be one of them and is still compared.
    if (const auto name = valid_name(file); name && !not_launcher_file(*name)) continue;
    if (!path_within(file, profile)) continue;
    const fs::path theirs = current / file.lexically_relative(profile);
    // Sizes first: most files that differ differ there, and cost no read.
    std::error_code mine_ec, theirs_ec;
    // A failed file_size returns the same large value on both sides, so two failures would look
    // equal without the error tests.
    if (fs::file_size(file, mine_ec) != fs::file_size(theirs, theirs_ec) || mine_ec || theirs_ec) return false;
    if (!same_bytes(file, theirs)) return false;
    ++compared;
  }
  // Without this, a profile holding nothing but launcher files would match any save.
  return compared > 0;
}

// Each slot is either counted as readable or leaves one problem. No slots at all is a problem too,
// so an empty problem list means at least one slot and each of them decoded.
ProfileCheck check_profile_slots(const SaveProfile& profile) {
  ProfileCheck check;
  walk_files(profile.path, [&](const qv::WalkEntry& e) {
    if (!is_slot_file(e.path)) return;
    ++check.slots;
    if (auto slot = decode_save_slot(e.path))
      ++check.readable;
    else
      check.problems.push_back(fmt::format("{}: {}", qv::utf8_lossy(e.path.filename().string()), slot.error().text()));
  });
  if (check.slots == 0) check.problems.emplace_back("the profile holds no slot files");
  return check;
}

// ---------------------------------------------------------------- slot files

std::vector<SlotFile> list_save_slots(const fs::path& save_root) {
  std::vector<SlotFile> slots;
  walk_files(save_user_dir(save_root), [&](const qv::WalkEntry& e) {
    if (!is_slot_file(e.path)) return;
    std::error_code ec;
    const auto t = fs::last_write_time(e.path, ec);
    // A slot whose time cannot be read is still listed, without a time.
    slots.push_back({e.path, ec ? std::nullopt : std::optional<int64_t>(file_time_ticks(t)), 0});
  });
  // Newest first. The lowest possible value stands in for a missing time, which puts those slots
  // last.
  std::stable_sort(slots.begin(), slots.end(), [](const SlotFile& a, const SlotFile& b) {
    return a.modified.value_or(INT64_MIN) > b.modified.value_or(INT64_MIN);
  });
  for (SlotFile& s : slots) {
    std::error_code ec;
    const uint64_t size = fs::file_size(s.path, ec);
    // file_size returns a huge number on failure, so 0 is stored instead.
    s.size = ec ? 0 : size;
  }
  return slots;
}

std::optional<SlotPathParts> split_slot_path(const fs::path& slot) {
  if (!slot.has_filename()) return std::nullopt;
  fs::path parent = slot.parent_path();
  // A bare file name has an empty parent, which becomes "." so that list_slot_backups has a folder
  // to list.
  return SlotPathParts{parent.empty() ? fs::path(".") : parent, qv::utf8_lossy(slot.filename().string())};
}

// For a slot "X" the order is "X.bak" first, then the numbered ones from lowest to highest.
// "X.orig" takes the first place only when there is no "X.bak".
std::vector<fs::path> list_slot_backups(const fs::path& slot) {
  const auto parts = split_slot_path(slot);
  if (!parts) return {};
  const std::string prefix = parts->name + ".bak";
  std::optional<fs::path> single;
  std::vector<std::pair<uint32_t, fs::path>> numbered;
  FolderListing listing(parts->folder);
  while (auto e = listing.next()) {
    const std::string name = name_text(*e);
    if (!name.starts_with(prefix)) continue;
    std::error_code ec;
    const auto st = fs::status(e->path(), ec);
    // The status follows links, so a link to a missing file is skipped along with folders.
    if (ec || !fs::exists(st) || fs::is_directory(st)) continue;
    if (name == prefix) {
      single = e->path();
      continue;
    }
    std::string_view rest = std::string_view(name).substr(prefix.size());
    // from_chars does not accept a plus sign, so it is removed first: "X.bak+3" and "X.bak3" both
    // give 3.
    if (rest.starts_with('+')) rest.remove_prefix(1);
    uint32_t number = 0;
    const auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    // The rest must be a number to its very end and fit 32 bits, so "X.bak3a" and an overlong
    // number are ignored.
    if (rest.empty() || err != std::errc() || end != rest.data() + rest.size()) continue;
    numbered.emplace_back(number, e->path());
  }
  if (!single) {
    const fs::path orig = parts->folder / (parts->name + ".orig");
    std::error_code ec;
    const auto st = fs::status(orig, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) single = orig;
  }
  // Sorted by value and not by text, so "X.bak2" comes before "X.bak10".
  std::stable_sort(numbered.begin(), numbered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> out;
  if (single) out.push_back(*single);
  for (auto& [n, p] : numbered) out.push_back(std::move(p));
  return out;
}

// Moves the file instead of copying it, so after success the slot is gone from the save. The path
// returned is the one actually used, which can carry a " (2)" when the same stamp and name were
// already in the backups.
qv::Result<fs::path> backup_slot_file(const fs::path& save_root, const fs::path& slot, std::string_view stamp) {
  const std::string name = slot.has_filename() ? qv::utf8_lossy(slot.filename().string()) : std::string();
  if (name.empty()) return qv::fail("{} is not a save slot", slot.string());
  std::error_code ec;
  const auto st = fs::status(slot, ec);
  // The list the slot was picked from may be out of date, so the file is checked again before the
  // backups folder is made.
  if (ec || !fs::exists(st) || fs::is_directory(st)) return qv::fail("{} is not there any more", slot.string());
  fs::create_directories(save_root / "backups", ec);
  if (ec) return qv::fail("creating the backups folder: {}", ec.message());
  const fs::path target = save_root / "backups" / fmt::format("{}-{}", stamp, name);
  auto moved = rename_to_free_name(slot, target);
  if (!moved) return qv::fail("moving {} to {}: {}", slot.string(), target.string(), moved.error().message());
  return *moved;
}

// ---------------------------------------------------------------- owner id

std::optional<uint64_t> read_save_owner_id(const fs::path& control_nacp) {
  auto bytes = qv::read_file(control_nacp);
  // The id takes the eight bytes from 0x3078 to 0x307F, so the file needs at least 0x3080 bytes; a
  // shorter one would be read past its end.
  if (!bytes || bytes->size() <= 0x307F) return std::nullopt;
  const uint64_t id = qv::load_le<uint64_t>(bytes->data() + 0x3078);
  // Zero counts as no id, so a caller never receives 0 as an owner.
  if (id == 0) return std::nullopt;
  return id;
}

}  // namespace tarnwick

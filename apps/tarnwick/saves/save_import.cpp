/*
 * Replaces the current save with one found in another folder, and lists the saves of other
 * emulators. install_save_tree finds the source, copies it into a staging folder and checks the
 * copy, then passes it to switch_in_user_folder, which gathers the renames into one list and runs
 * them together. import_save_cli takes that path with the data folder's save root and prints the
 * result. import_emulator_saves only reads: it walks the emulators' folders and sorts what it
 * finds.
 */
#include "tarnwick/saves/save_import.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "qv-core/files.h"
#include "qv-platform/environment.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/data/listings.h"
#include "tarnwick/data/tree_switch.h"
#include "tarnwick/gamedata/checks.h"
#include "tarnwick/gamedata/known_dump.h"
#include "tarnwick/saves/save_profiles.h"
#include "tarnwick/data/file_tree.h"

namespace tarnwick {

namespace fs = std::filesystem;

const std::vector<std::string_view> kEmulatorFolders = {"yuzu", "suyu",         "sudachi", "citron",  "eden",
                                                        "torzu", "Ryujinx-yuzu", "lichii",  "fritchii"};

namespace {

// 64 * 1024 * 1024 bytes, written in both the size and the journal line of the meta file.
constexpr uint64_t kMetaSize = 67108864;

// An error while asking counts as no folder, and nothing is thrown.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void sort_newest_first(std::vector<EmulatorSave>& saves) {
  std::stable_sort(saves.begin(), saves.end(), [](const EmulatorSave& a, const EmulatorSave& b) {
    // Saves with a time come before those without. Two without one compare as equal, and the
    // stable sort leaves them in the order found.
    if (a.newest.has_value() != b.newest.has_value()) return a.newest.has_value();
    return a.newest && *a.newest > *b.newest;
  });
  // std::unique compares neighbours only, so a path listed twice is dropped when the sort has put
  // its entries side by side; the first one stays.
  saves.erase(std::unique(saves.begin(), saves.end(),
                          [](const EmulatorSave& a, const EmulatorSave& b) { return same_path(a.path, b.path); }),
              saves.end());
}

void add_if_save(std::vector<EmulatorSave>& found, std::string_view emulator, const fs::path& folder) {
  if (!is_dir(folder)) return;
  const TreeStats stats = tree_file_stats(folder);
  if (stats.files == 0) return;
  found.push_back({std::string(emulator), folder, stats.files, stats.newest});
}

// Whether APPDATA is in the environment at all, whatever its bytes (empty too).
bool appdata_present() {
#if defined(_WIN32)
  // Only the variable's existence is tested, so that import_save_cli can tell an unreadable value
  // from a missing one.
  return _wgetenv(L"APPDATA") != nullptr;
#else
  return std::getenv("APPDATA") != nullptr;
#endif
}

}  // namespace

qv::Result<std::optional<fs::path>> switch_in_user_folder(StagingFolder& staging, const fs::path& staged,
                                                          const fs::path& save_root, std::string_view label,
                                                          uint64_t owner) {
  const fs::path target = save_user_dir(save_root);
  std::vector<SwitchRename> renames;
  std::optional<fs::path> previous;
  std::error_code ec;
  const fs::file_type type = fs::symlink_status(target, ec).type();
  // symlink_status does not follow links, so a link to a folder is seen as a link and goes to the
  // backups itself.
  if (type != fs::file_type::not_found && type != fs::file_type::none) {
    // A save with files, or a link or file in the folder's place, is kept in
    // the backups; an empty folder only goes into the staging to be dropped.
    if (type != fs::file_type::directory || tree_file_stats(target).files > 0) {
      fs::create_directories(save_root / "backups", ec);
      if (ec) return qv::fail("creating the backups folder: {}", ec.message());
      const fs::path backup = save_root / "backups" / std::string(label);
      // Never over an earlier backup: two installs in one second keep the first.
      if (fs::symlink_status(backup, ec).type() != fs::file_type::not_found)
        return qv::fail("moving the current save to {}: {}", backup.string(),
                        std::make_error_code(std::errc::file_exists).message());
      // This rename must come before the one that brings the staged folder in, since both use the
      // target path. The renames are only noted here; switch_trees carries them out.
      renames.push_back({target, backup});
      previous = backup;
    } else {
      renames.push_back({target, staging.path() / "old"});
    }
  }
  // A rename does not create missing parent folders, so the target's parent must exist before the
  // switch.
  fs::create_directories(target.parent_path(), ec);
  if (ec) return qv::fail("creating {}: {}", target.parent_path().string(), ec.message());
  renames.push_back({staged, target});
  // The meta file beside the user folder, when it has none, goes in with the same switch.
  fs::path meta = target;
  // Appends to the last name instead of adding a path part: a folder "X" gets the file "X.meta"
  // beside it.
  meta += ".meta";
  if (!fs::is_regular_file(meta, ec)) {
    // A folder name that is not 32 hexadecimal digits yields no meta text, and the switch goes on
    // without one.
    if (const auto text = build_save_meta(owner, target.filename().string())) {
      const fs::path staged_meta = staging.path() / "meta";
      // Written into the staging first, so a failed write returns while the current save is still
      // in its place.
      if (auto written = qv::write_file_atomic(staged_meta, *text); !written)
        return qv::fail("writing {}: {}", meta.string(), written.error().message());
      renames.push_back({staged_meta, meta});
    }
  }
  QV_TRY(switch_trees(staging, renames));
  return previous;
}

qv::Result<InstallReport> install_save_tree(const fs::path& source, const fs::path& save_root, uint64_t owner,
                                            std::string_view label, const SaveWriteOptions& options) {
  const fs::path target = save_user_dir(save_root);
  if (!is_dir(source)) return qv::fail("{} is not a folder", source.string());
  if (tree_file_stats(source).files == 0) return qv::fail("{} holds no save files", source.string());
  const auto found = find_save_source(source, owner);
  if (!found)
    return qv::fail(
        "{} does not hold a save this game can read: pick the folder that contains its 000 save folder, its account "
        "folder, or the save folder an older install used",
        source.string());
  // On resolved paths: a link must not let a source reach into the save it replaces.
  const fs::path s = resolved_path(found->folder), t = resolved_path(target), root = resolved_path(save_root),
                 src = resolved_path(source), account = resolved_path(save_root / "account");
  // The folder found and the user folder are tested both ways, as either may contain the other.
  // The other two tests take the folder the caller named, which can be wider than the one found.
  if (path_within(s, t) || path_within(t, s) || path_within(root, src) || path_within(src, account))
    return qv::fail("the source and the save folder overlap");

  // The new save is built and checked beside the current one, which is not
  // touched until it is switched out by renames.
  StagingFolder staging = QV_TRY(StagingFolder::create(save_staging_parent(save_root), options.what));
  const fs::path staged = staging.path() / "tree";
  // A slot folder holds the slot files directly, so they go under "000"; other kinds are copied
  // whole and must bring their own "000", which the next test confirms.
  const uint64_t copied = QV_TRY(found->kind == SaveSource::Kind::SlotFolder
                                     ? copy_slot_files(found->folder, staged / "000", options.tick)
                                     : copy_dir_tree(found->folder, staged, options.tick));
  if (tree_file_stats(staged / "000").files == 0)
    return qv::fail("{} did not leave the save in {}; the previous save was put back", found->folder.string(),
                    (target / "000").string());
  if (options.check) QV_TRY(options.check(staged));

  const auto previous = QV_TRY(switch_in_user_folder(staging, staged, save_root, label, owner));
  return InstallReport{previous, found->folder, copied};
}

std::optional<std::string> build_save_meta(uint64_t owner, std::string_view name) {
  // 32 digits make the 16 bytes read below, and the length test keeps both indexes in range.
  if (name.size() != 32) return std::nullopt;
  uint8_t attr[64] = {};
  // Lowest byte first: an owner of 0x1234 gives attr[0] = 0x34, attr[1] = 0x12 and zeros up to
  // attr[7].
  for (int i = 0; i < 8; ++i) attr[i] = static_cast<uint8_t>(owner >> (8 * i));
  for (size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(name[2 * i]), lo = hex_value(name[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The name's bytes keep their written order, unlike the owner's: "a3" becomes 10 * 16 + 3 =
    // 163.
    attr[8 + i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  attr[32] = 1;  // an account save
  std::string hex;
  // Two digits for each byte, leading zero included, so the 64 bytes become 128 digits.
  for (uint8_t b : attr) hex += fmt::format("{:02x}", b);
  return fmt::format("size={}\njournal={}\nowner={:x}\nattr={}\n", kMetaSize, kMetaSize, owner, hex);
}

std::pair<std::string, bool> import_summary_text(const qv::Result<InstallReport>& result) {
  if (!result) return {fmt::format("Import failed: {}", result.error().text()), false};
  std::string text = fmt::format("Imported {} save files{}", result->files, fmt::format(" from {}", result->source.string()));
  if (result->previous) text += fmt::format("; the previous save is in {}", result->previous->string());
  return {text, true};
}

std::vector<EmulatorSave> import_emulator_saves(uint64_t owner) {
  const std::string title = title_id_text(owner);
  std::vector<EmulatorSave> all;
  for (const char* variable : {"APPDATA", "LOCALAPPDATA"}) {
    const auto value = qv::platform::env_text(variable);
    if (!value) continue;
    std::vector<EmulatorSave> found;
    for (std::string_view emulator : kEmulatorFolders) {
      FolderListing users(fs::path(*value) / std::string(emulator) / "nand" / "user" / "save");
      while (auto child = next_subfolder(users)) {
        // The title folder is looked for at two depths, directly in a subfolder of "save" and one
        // level further down.
        add_if_save(found, emulator, *child / title);
        FolderListing below(*child);
        while (auto grand = next_subfolder(below)) add_if_save(found, emulator, *grand / title);
      }
    }
    sort_newest_first(found);
    all.insert(all.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  // The second sort merges the lists of both variables by time; on equal times APPDATA's entries
  // stay ahead, as they were added first.
  sort_newest_first(all);
  return all;
}

int import_save_cli(const fs::path& source, std::FILE* out, std::FILE* err) {
  const auto print = [](std::FILE* f, const std::string& text) {
    // The comma puts the flush under the same test, so a null stream is skipped altogether.
    if (f) fmt::print(f, "{}\n", text), std::fflush(f);
  };
  const auto data = data_dir();
  if (!data) {
    // The variable exists but env_text gives no value for it, which is reported differently from a
    // variable that is not set.
    const bool garbled = appdata_present() && !qv::platform::env_text("APPDATA");
    print(err, garbled ? "APPDATA is not valid text" : "APPDATA is not set");
    return 1;
  }
  const uint64_t owner = game_program_id();
  const auto [text, ok] = import_summary_text(install_save_tree(source, *data / "save", owner, unix_time_text()));
  print(ok ? out : err, text);
  return ok ? 0 : 1;
}

}  // namespace tarnwick

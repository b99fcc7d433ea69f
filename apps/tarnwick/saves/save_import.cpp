#include "tarnwick/saves/save_import.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "qv-core/files.h"
#include "qv-platform/environment.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/data/listings.h"
#include "tarnwick/gamedata/checks.h"
#include "tarnwick/gamedata/known_dump.h"
#include "tarnwick/saves/save_profiles.h"
#include "tarnwick/saves/save_tree.h"

namespace tarnwick {

namespace fs = std::filesystem;

const std::vector<std::string_view> kEmulatorFolders = {"yuzu", "suyu",         "sudachi", "citron",  "eden",
                                                        "torzu", "Ryujinx-yuzu", "lichii",  "fritchii"};

namespace {

constexpr uint64_t kMetaSize = 67108864;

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

// Where a rollback left the previous save, when it could not be moved back.
struct Rollback {
  std::optional<fs::path> stranded;
};

Rollback roll_back(const fs::path& target, const std::optional<fs::path>& previous) {
  (void)qv::remove_tree(target);
  if (previous && !qv::rename_no_replace(*previous, target)) return {previous};
  return {};
}

qv::Error with_previous(qv::Error e, const Rollback& r) {
  if (!r.stranded) return e;
  return qv::Error(fmt::format("{}; the previous save is in {}", e.text(), r.stranded->string()));
}

void sort_newest_first(std::vector<EmulatorSave>& saves) {
  std::stable_sort(saves.begin(), saves.end(), [](const EmulatorSave& a, const EmulatorSave& b) {
    if (a.newest.has_value() != b.newest.has_value()) return a.newest.has_value();
    return a.newest && *a.newest > *b.newest;
  });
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
  return _wgetenv(L"APPDATA") != nullptr;
#else
  return std::getenv("APPDATA") != nullptr;
#endif
}

}  // namespace

qv::Result<InstallReport> install_save_tree(const fs::path& source, const fs::path& save_root, uint64_t owner,
                                            std::string_view label) {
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
  if (path_within(s, t) || path_within(t, s) || path_within(root, src) || path_within(src, account))
    return qv::fail("the source and the save folder overlap");

  std::optional<fs::path> previous;
  if (is_dir(target) && tree_file_stats(target).files > 0) {
    std::error_code ec;
    fs::create_directories(save_root / "backups", ec);
    if (ec) return qv::fail("creating the backups folder: {}", ec.message());
    const fs::path backup = save_root / "backups" / std::string(label);
    // Never over an earlier backup: two installs in one second keep the first.
    if (auto moved = qv::rename_no_replace(target, backup); !moved)
      return qv::fail("moving the current save to {}: {}", backup.string(), moved.error().message());
    previous = backup;
  }

  const auto copied = found->kind == SaveSource::Kind::SlotFolder ? copy_slot_files(found->folder, target / "000")
                                                                  : copy_dir_tree(found->folder, target);
  if (!copied) return std::unexpected(with_previous(copied.error(), roll_back(target, previous)));

  fs::path meta = target;
  meta += ".meta";
  std::error_code ec;
  if (!fs::is_regular_file(meta, ec)) {
    if (const auto text = build_save_meta(owner, target.filename().string())) {
      if (auto written = qv::write_file_atomic(meta, *text); !written)
        return std::unexpected(with_previous(
            qv::Error(fmt::format("writing {}: {}", meta.string(), written.error().message())), roll_back(target, previous)));
    }
  }

  if (tree_file_stats(target / "000").files == 0) {
    const Rollback r = roll_back(target, previous);
    if (r.stranded)
      return qv::fail("{} did not leave the save in {}; the previous save is in {}", found->folder.string(),
                      (target / "000").string(), r.stranded->string());
    return qv::fail("{} did not leave the save in {}; the previous save was put back", found->folder.string(),
                    (target / "000").string());
  }
  return InstallReport{previous, found->folder, *copied};
}

std::optional<std::string> build_save_meta(uint64_t owner, std::string_view name) {
  if (name.size() != 32) return std::nullopt;
  uint8_t attr[64] = {};
  for (int i = 0; i < 8; ++i) attr[i] = static_cast<uint8_t>(owner >> (8 * i));
  for (size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(name[2 * i]), lo = hex_value(name[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    attr[8 + i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  attr[32] = 1;  // an account save
  std::string hex;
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
        add_if_save(found, emulator, *child / title);
        FolderListing below(*child);
        while (auto grand = next_subfolder(below)) add_if_save(found, emulator, *grand / title);
      }
    }
    sort_newest_first(found);
    all.insert(all.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  sort_newest_first(all);
  return all;
}

int import_save_cli(const fs::path& source, std::FILE* out, std::FILE* err) {
  const auto print = [](std::FILE* f, const std::string& text) {
    if (f) fmt::print(f, "{}\n", text), std::fflush(f);
  };
  const auto data = data_dir();
  if (!data) {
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

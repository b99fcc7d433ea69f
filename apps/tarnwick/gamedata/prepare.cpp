/*
 * Turns the user's Paths into a filled GameDataReport. The chosen path is recognised by its
 * content and sent down one road for its kind, which copies out or locates the parts and writes
 * them into the report; check_game_data then judges the result. The roads pass nothing to each
 * other: the report is the state they work on. A set exefs entry in Paths wins over the folder a
 * road came up with. A folder that holds exactly one package is swapped for that package before
 * the roads part, and a cancelled .nsp or .xci unpack leaves before the checks.
 */
#include "tarnwick/gamedata/prepare.h"

#include <algorithm>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "qv-core/format.h"
#include "qv-core/utf8.h"
#include "qv-format/nsp.h"
#include "qv-format/nup.h"
#include "qv-format/nx.h"
#include "qv-format/xci.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/gamedata/checks.h"
#include "tarnwick/gamedata/known_dump.h"
#include "tarnwick/gamedata/nup_data.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

GameCheck row(std::string_view label, std::string detail, CheckStatus status) {
  return GameCheck{std::string(label), std::move(detail), status};
}

// A set Paths entry: its text trimmed of white space, when anything is left.
std::optional<fs::path> entry(const std::string& text) {
  // The view points into `text`, so the path is built from a copy. "  /games/a " gives "/games/a";
  // a text of blanks alone gives none, the same as an entry never set.
  const std::string_view t = qv::trim_whitespace(text);
  if (t.empty()) return std::nullopt;
  return fs::path(std::string(t));
}

// With the error_code a path that cannot be examined counts as no folder instead of throwing.
// Links are followed.
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Not the opposite of is_folder: a missing path is false for both. Whatever exists and is no
// directory passes, not just regular files.
bool is_non_folder(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

// The part of an archive path after `prefix`, when it is a plain file name.
std::optional<std::string_view> plain_name_below(std::string_view path, std::string_view prefix) {
  // The result is a view into `path` and lives only as long as the listing behind it, so nx_road
  // copies it into a string.
  if (!path.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = path.substr(prefix.size());
  // The name is later joined to the work folder, so it must not be able to lead out of it.
  // "exefs/main" gives "main"; "exefs/", "exefs/.." and "exefs/sub/x" give none, so files in
  // subfolders are left out of the copy.
  if (rest.empty() || rest == "." || rest == ".." || rest.find_first_of("/\\:") != std::string_view::npos)
    return std::nullopt;
  return rest;
}

// One file to copy out: its name below exefs/, the index that read_file_to wants, and the size
// that decides whether an earlier copy still stands.
struct NxExefsFile {
  std::string name;
  uint32_t file_index = 0;
  uint64_t size = 0;
};

// Step 2 of the recognition: the .nx archive read in place, its ExeFS copied out.
void nx_road(GameDataReport& report, const fs::path& path, const Paths& paths) {
  auto opened = qv::format::NxArchive::open(path);
  if (!opened) {
    report.checks.push_back(error_check("Game file", opened.error().text()));
    return;
  }
  const auto& nx = *opened;
  const auto& apps = nx.applications();
  // The application with this game's id is taken first. Failing that, a sole application is
  // accepted whatever its id; with several and no match there is no ground for a choice and the
  // road stops.
  std::optional<uint32_t> app;
  const uint64_t game = game_program_id();
  for (uint32_t i = 0; i < apps.size() && !app; ++i)
    if (apps[i].id == game) app = i;
  if (!app && apps.size() == 1) app = 0;
  if (!app) {
    report.checks.push_back(error_check("Game file", "the .nx holds no application for this game"));
    return;
  }
  const auto& application = apps[*app];
  const auto snapshot_index = nx.pick_snapshot(*app);
  if (!snapshot_index) {
    report.checks.push_back(error_check("Game file", "the .nx holds no snapshot for this game"));
    return;
  }
  const auto& snapshot = nx.snapshots()[*snapshot_index];
  const std::string version = snapshot.label.empty() ? std::to_string(snapshot.version) : snapshot.label;
  auto listed = nx.list_snapshot(*snapshot_index);
  if (!listed) {
    report.checks.push_back(error_check("Game file", listed.error().text()));
    return;
  }
  const uint64_t compressed = nx.block_stats();
  report.checks.push_back(row("Game file",
                              fmt::format(".nx, {} {:016X} v{}, {} files, checked against its digests",
                                          application.name.empty() ? "title" : application.name, application.id,
                                          version, listed->size()),
                              CheckStatus::Ok));
  if (compressed > 0)
    report.checks.push_back(row("Game file",
                                fmt::format("{} of {} blocks are zstd-compressed: each is decoded when the game reads "
                                            "it, so a read is a little slower than raw data",
                                            compressed, nx.header().block_count),
                                CheckStatus::Info));

  std::vector<NxExefsFile> exefs;
  for (const auto& f : *listed)
    if (auto name = plain_name_below(f.path, "exefs/")) exefs.push_back({std::string(*name), f.file_index, f.size});
  if (exefs.empty()) {
    report.checks.push_back(error_check("ExeFS", "the .nx has no exefs/ folder at the root of this version"));
    return;
  }
  // Tested before anything is written, so an archive without main creates no work folder.
  if (std::none_of(exefs.begin(), exefs.end(), [](const NxExefsFile& f) { return f.name == "main"; })) {
    report.checks.push_back(error_check("ExeFS", "the .nx has no exefs/main module"));
    return;
  }
  const auto data = data_dir();
  if (!data) return;
  // The folder uses the numeric version, not the label shown in the rows. Id 0x1A2B at version 2
  // gives "0000000000001A2B-v2", so versions with different numbers do not overwrite each other's
  // copies.
  const fs::path work = *data / "work" / "nx" / fmt::format("{:016X}-v{}", application.id, snapshot.version) / "exefs";

  // Names and sizes decide whether the earlier copy is kept. One missing file or one differing
  // size makes the loop below write the whole set again.
  const bool current = std::all_of(exefs.begin(), exefs.end(),
                                   [&](const NxExefsFile& f) { return file_has_size(work / f.name, f.size); });
  if (!current) {
    std::error_code ec;
    fs::create_directories(work, ec);
    // A failed create_directories is turned into a failed Result, so both ways of not getting the
    // folder end in the one row below.
    auto tree = ec ? qv::Result<qv::OutputTree>(std::unexpected(qv::Error::os(ec.value())))
                   : qv::OutputTree::open_existing(work);
    if (!tree) {
      report.checks.push_back(
          error_check("ExeFS", fmt::format("creating {}: {}", shown(work), tree.error().message())));
      return;
    }
    for (const auto& f : exefs) {
      // Streamed: a file is written only as far as its blocks' digests held,
      // and stands under its name only once all of them did.
      auto copied = copy_streamed(*tree, f.name, [&](const qv::ByteSink& sink) { return nx.read_file_to(f.file_index, sink); });
      if (!copied) {
        const auto& e = copied.error();
        report.checks.push_back(error_check(
            "ExeFS", fmt::format("copying {}: {}", f.name,
                                 e.stage == CopyFailure::Stage::Reading ? e.error.text() : e.error.message())));
        return;
      }
    }
  }

  // The set holds views into the paths of `listed`, which must stay alive and unchanged until the
  // count is taken.
  std::set<std::string_view> top;
  bool any_romfs = false;
  for (const auto& f : *listed) {
    if (!std::string_view(f.path).starts_with("romfs/")) continue;
    any_romfs = true;
    // 6 is the length of "romfs/". Without a further slash find gives npos and the whole rest is
    // kept, so "romfs/a/x", "romfs/a/y" and "romfs/b.bin" count as two entries, "a" and "b.bin".
    const std::string_view rest = std::string_view(f.path).substr(6);
    top.insert(rest.substr(0, rest.find('/')));
  }
  if (!any_romfs) {
    report.checks.push_back(error_check("RomFS", "the .nx has no romfs/ folder at the root of this version"));
    return;
  }
  report.romfs_entries = top.size();
  // Both fields name the archive itself: the RomFS stays inside and is read in place, unlike the
  // ExeFS, which has a real folder.
  report.romfs = path;
  report.nx_archive = path;
  report.program_id = application.id;
  // The catalog names the game, so control.nacp is not needed for the title.
  if (!application.name.empty()) report.title = GameTitle{application.name, version};
  report.exefs = entry(paths.exefs).value_or(work);
}

// Step 3: the locations of an extracted folder (or of nothing but Paths entries).
void folder_road(GameDataReport& report, const std::optional<fs::path>& root, const Paths& paths) {
  std::optional<fs::path> exefs = entry(paths.exefs);
  if (!exefs && root) {
    // A root with main directly inside is itself the ExeFS. The search comes last because it may
    // find a folder of that name deep in an unrelated part of the tree.
    if (is_folder(*root / "exefs")) exefs = *root / "exefs";
    else if (is_non_folder(*root / "main")) exefs = *root;
    else exefs = find_named_entry(*root, "exefs", EntryWanted::Folder);
  }
  // The parts of one dump usually lie side by side, so the neighbours of exefs go before the root.
  // With exefs set to /d/a/exefs, /d/a/romfs is tried first, even when the root is elsewhere.
  const std::optional<fs::path> beside =
      exefs && exefs->has_parent_path() ? std::optional(exefs->parent_path()) : std::nullopt;

  std::optional<fs::path> romfs = entry(paths.romfs);
  if (!romfs && beside && is_folder(*beside / "romfs")) romfs = *beside / "romfs";
  if (!romfs && root) {
    if (is_folder(*root / "romfs")) romfs = *root / "romfs";
    else romfs = find_named_entry(*root, "romfs", EntryWanted::Folder);
  }

  std::optional<fs::path> nacp = entry(paths.nacp);
  if (!nacp) {
    const std::optional<fs::path> base = beside ? beside : root;
    if (base) {
      // The layout a package unpack writes.
      if (const fs::path at = *base / "data" / "control" / "control.nacp"; is_non_folder(at)) nacp = at;
      else nacp = find_named_entry(*base, "control.nacp", EntryWanted::File);
    }
    // The base may be the folder beside a set exefs, so the root gets its own search when that one
    // found nothing.
    if (!nacp && root) nacp = find_named_entry(*root, "control.nacp", EntryWanted::File);
  }
  // Each part may still be none. No row is added here; that is left to check_game_data.
  report.exefs = std::move(exefs);
  report.romfs = std::move(romfs);
  report.control_nacp = std::move(nacp);
}

enum class Road : uint8_t { Nsp, Nup, Nx, Xci, Folder, Missing };

// By content alone: the name and its extension play no part.
Road recognise(const fs::path& root) {
  std::error_code ec;
  const auto st = fs::status(root, ec);
  if (!ec && fs::is_directory(st)) return Road::Folder;
  if (ec || !fs::exists(st)) return Road::Missing;
  if (qv::format::is_nsp(root)) return Road::Nsp;
  if (qv::format::is_nup(root)) return Road::Nup;
  if (qv::format::is_nx_archive(root)) return Road::Nx;
  if (qv::format::is_xci(root)) return Road::Xci;
  // An existing file that no format claims ends here too, which lets single_package_in pass over
  // other files by testing for Missing.
  return Road::Missing;
}

// The one package directly inside a folder that holds no extracted game of
// its own (no exefs folder, no main file): a folder holding a dump is how
// many players keep it. Two packages or none: none, and the folder road.
std::optional<fs::path> single_package_in(const fs::path& folder) {
  if (is_folder(folder / "exefs") || is_non_folder(folder / "main")) return std::nullopt;
  std::error_code ec;
  std::optional<fs::path> found;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (!it->is_regular_file(ec)) continue;
    if (recognise(p) == Road::Missing) continue;
    if (found) return std::nullopt;
    // A copy, since `p` refers to the iterator's current entry, which the next increment replaces.
    found = p;
  }
  return found;
}

// The .nsp and .xci road; false when the user cancelled and the checks must not run.
template <typename Package>
bool package_road(GameDataReport& report, const fs::path& root, const Paths& paths, const UnpackControl& control) {
  auto opened = Package::open(root);
  if (!opened) {
    // True although opening failed: the failure is a row, and only a cancel may hold back the
    // checks.
    report.checks.push_back(error_check("Game file", opened.error().text()));
    return true;
  }
  const UnpackOutcome outcome = unpack_package(report, root, OpenedPackage(std::move(*opened)), control);
  switch (outcome.kind) {
    case UnpackOutcome::Kind::ExefsReady:
      report.exefs = entry(paths.exefs).value_or(outcome.exefs);
      return true;
    case UnpackOutcome::Kind::Stopped:
      return true;
    case UnpackOutcome::Kind::Cancelled:
      break;
  }
  return false;
}

}  // namespace

std::optional<fs::path> find_named_entry(const fs::path& start, std::string_view name, EntryWanted wanted) {
  std::vector<fs::path> frontier{start};
  // Four levels mean that start/a/b/c/name is still found and start/a/b/c/d/name is not. The bound
  // also ends the walk when links to folders form a loop.
  for (size_t level = 0; level < kSearchLevels; ++level) {
    std::vector<fs::path> next;
    for (const auto& folder : frontier) {
      std::error_code ec;
      fs::directory_iterator it(folder, ec);
      if (ec) continue;  // a folder that cannot be listed is passed over
      // A failing increment turns the iterator into the end iterator, so the rest of that folder
      // is passed over.
      for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        std::error_code kind_ec;
        // An entry whose kind cannot be told gives false here, so it counts as a file and is not
        // entered.
        const bool folder_entry = it->is_directory(kind_ec);  // follows links
        if (qv::equal_ignoring_ascii_case(it->path().filename().string(), name) &&
            folder_entry == (wanted == EntryWanted::Folder))
          return it->path();
        if (folder_entry) next.push_back(it->path());
      }
    }
    // Judged after the whole level was listed, so a match on this level still wins. 4000 folders
    // go on to the next level, 4001 end the search.
    if (next.size() > kSearchFrontierLimit) return std::nullopt;
    frontier = std::move(next);
  }
  return std::nullopt;
}

GameDataReport prepare_game_data(const Paths& paths, const TaskCtx& progress, const CancelFlag& cancel) {
  return prepare_game_data(paths, task_unpack_control(progress, cancel));
}

GameDataReport prepare_game_data(const Paths& paths, const UnpackControl& control) {
  GameDataReport report;
  std::optional<fs::path> root = entry(paths.game_root);
  // Without a game root the folder road still runs, on the Paths entries alone.
  Road road = root ? recognise(*root) : Road::Folder;
  if (root && road == Road::Folder)
    if (auto package = single_package_in(*root)) {
      report.checks.push_back(row("Game folder",
                                  fmt::format("{} holds one game package, {}: reading that", shown(*root),
                                              shown(package->filename())),
                                  CheckStatus::Info));
      // Moved only after the row above has named both paths. The kind is asked for again because
      // single_package_in gives back only the path.
      root = std::move(package);
      road = recognise(*root);
    }
  switch (road) {
    case Road::Nsp:
      if (!package_road<qv::format::NspPackage>(report, *root, paths, control)) return report;
      break;
    case Road::Xci:
      if (!package_road<qv::format::XciImage>(report, *root, paths, control)) return report;
      break;
    case Road::Nup:
      if (auto exefs = unpack_nup(report, *root, control)) report.exefs = entry(paths.exefs).value_or(*exefs);
      break;
    case Road::Nx:
      nx_road(report, *root, paths);
      break;
    case Road::Missing:
      report.checks.push_back(error_check("Game folder", fmt::format("{} does not exist", shown(*root))));
      // The Paths entries may still name the parts one by one, so a missing root does not end the
      // search for them.
      folder_road(report, root, paths);
      break;
    case Road::Folder:
      folder_road(report, root, paths);
      break;
  }
  return check_game_data(std::move(report), paths);
}

}  // namespace tarnwick

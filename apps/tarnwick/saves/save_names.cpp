/*
 * Builds the person, class and item name tables by searching raw file bytes for prefixed
 * identifiers, without parsing any table format. find_game_data_names chooses a folder or a
 * package and stamps it, and scan_game_data_names takes that choice and feeds the matching files
 * one by one to scan_id_names, which adds to one shared SaveIdTables. A name already in a table is
 * not overwritten, so the order in which files are fed decides which name an id keeps.
 * next_matching_name afterwards steps through one finished table for a filter.
 */
#include "tarnwick/saves/save_names.h"

#include <array>
#include <fstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "qv-core/utf8.h"
#include "qv-format/nup.h"
#include "qv-format/nx.h"
#include "qv-format/nx_header.h"
#include "tarnwick/data/listings.h"
#include "tarnwick/gamedata/known_dump.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// The result is a view into the caller's text, so it lives no longer than that text.
std::string_view trim_ascii(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// symlink_status looks at the entry itself, so a link to a folder is refused. A failed lookup has
// another type and is refused as well.
bool real_folder(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// Opening at the end makes tellg the file size. A file that cannot be opened, measured or read in
// full gives none, while an empty file gives an empty vector.
std::optional<std::vector<uint8_t>> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const std::streamoff size = in.tellg();
  // tellg reports failure as -1, which would turn into an enormous vector size in the cast below.
  if (size < 0) return std::nullopt;
  std::vector<uint8_t> out(static_cast<size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(out.data()), size)) return std::nullopt;
  return out;
}

}  // namespace

// Traced on "romfs = /g/romfs" with a trailing carriage return: the trim drops the return,
// substr(5) leaves " = /g/romfs", the two loops take the space and then the "=", and the last trim
// gives "/g/romfs".
std::optional<std::string> ravk_ini_romfs(std::string_view ini_text) {
  while (!ini_text.empty()) {
    const size_t nl = ini_text.find('\n');
    std::string_view line = trim_ascii(ini_text.substr(0, nl));
    ini_text = nl == std::string_view::npos ? std::string_view() : ini_text.substr(nl + 1);
    if (!line.starts_with("romfs")) continue;
    std::string_view value = line.substr(5);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && value.front() == '=') value.remove_prefix(1);
    return std::string(trim_ascii(value));
  }
  return std::nullopt;
}

std::optional<fs::path> find_game_data_folder(const std::optional<fs::path>& data_dir,
                                              const std::optional<fs::path>& report_romfs) {
  if (data_dir) {
    if (auto text = read_whole(*data_dir / "play" / "ravk.ini")) {
      if (auto romfs = ravk_ini_romfs(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()))) {
        const fs::path game_data = fs::path(*romfs) / "GameData";
        // An ini that names no usable folder does not end the search; control falls through to
        // report_romfs.
        if (real_folder(game_data)) return game_data;
      }
    }
  }
  if (report_romfs) {
    const fs::path game_data = *report_romfs / "GameData";
    std::error_code ec;
    if (fs::is_directory(game_data, ec)) return game_data;
  }
  return std::nullopt;
}

// Makes one pass over the bytes per prefix, each filling its own table. "PID_Ann" followed by a
// zero byte is a 7-byte id: the key is made from the whole of "PID_Ann", and the name stored is
// "Ann".
void scan_id_names(std::span<const uint8_t> bytes, SaveIdTables& tables) {
  static constexpr std::array<std::string_view, 3> kPrefixes = {"PID_", "JID_", "IID_"};
  SaveIdMap* maps[3] = {&tables.persons, &tables.classes, &tables.items};
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (size_t t = 0; t < kPrefixes.size(); ++t) {
    const std::string_view prefix = kPrefixes[t];
    size_t p = 0;
    while ((p = all.find(prefix, p)) != std::string_view::npos) {
      // Each prefix is four bytes long, so a match guarantees that p + 4 is within the data. The
      // loop compares as unsigned because the bytes of non-ASCII UTF-8 could be negative as char
      // and would end the id early.
      size_t end = p + 4;
      while (end < all.size() && static_cast<uint8_t>(all[end]) >= 0x20) ++end;
      const std::string_view id = all.substr(p, end - p);
      // The length counts the prefix, so 5 means at least one byte of name. Random bytes that
      // happen to follow a prefix are mostly stopped by the length and UTF-8 tests.
      if (id.size() >= 5 && id.size() <= 95 && qv::utf8_valid(id))
        maps[t]->try_emplace(save_id_key(id), std::string(id.substr(4)));
      p = end;  // end is at least p + 4
    }
  }
}

SaveIdTables scan_game_data_names(const fs::path& game_data) {
  SaveIdTables tables;
  FolderListing listing(game_data);
  while (auto entry = listing.next()) {
    if (file_extension(entry->path().filename().string()) != "bin") continue;
    // A file that cannot be read is left out and the scan goes on with the rest.
    if (auto bytes = read_whole(entry->path())) scan_id_names(*bytes, tables);
  }
  return tables;
}

namespace {

// "GameData/<name>.bin" with no further folder.
bool game_data_table(std::string_view romfs_path) {
  constexpr std::string_view kFolder = "GameData/";
  if (!romfs_path.starts_with(kFolder)) return false;
  const std::string_view name = romfs_path.substr(kFolder.size());
  return name.find('/') == std::string_view::npos && file_extension(name) == "bin";
}

qv::Result<SaveIdTables> scan_nx_names(const fs::path& package) {
  auto nx = QV_TRY(qv::format::NxArchive::open(package));
  const auto& apps = nx.applications();
  // The same pick as Game Setup's, so the names come from the application it checked.
  std::optional<uint32_t> app;
  const uint64_t game = game_program_id();
  // The "!app" condition stops at the first match, so a later entry with the same id is not
  // considered.
  for (uint32_t i = 0; i < apps.size() && !app; ++i)
    if (apps[i].id == game) app = i;
  // A lone application is accepted whatever its id; with several, one has to match.
  if (!app && apps.size() == 1) app = 0;
  if (!app) return qv::fail("{} holds no application for this game", package.string());
  const auto snapshot = nx.pick_snapshot(*app);
  if (!snapshot) return qv::fail("{} holds no snapshot for this game", package.string());
  SaveIdTables tables;
  constexpr std::string_view kRomfs = "romfs/";
  for (const auto& f : QV_TRY(nx.list_snapshot(*snapshot))) {
    // Paths here begin with "romfs/", which is cut off so that game_data_table can serve both
    // package kinds. "romfs/GameData/a.bin" passes, "romfs/GameData/sub/a.bin" does not.
    if (!f.path.starts_with(kRomfs) || !game_data_table(std::string_view(f.path).substr(kRomfs.size()))) continue;
    if (auto bytes = nx.read_file(f.file_index)) scan_id_names(*bytes, tables);
  }
  return tables;
}

qv::Result<SaveIdTables> scan_nup_names(const fs::path& package) {
  auto nup = QV_TRY(qv::format::NupContainer::open(package));
  SaveIdTables tables;
  // The update first: the first name read for an id is the one kept.
  for (const auto kind : {qv::format::NupEntryKind::Update, qv::format::NupEntryKind::Base})
    for (const auto& e : nup.entries()) {
      if (e.kind != kind) continue;
      // A listing that fails ends the whole scan with its error, whereas a single unreadable file
      // below is just skipped.
      for (const auto& f : QV_TRY(nup.list_files(e.romfs_root))) {
        if (!game_data_table(f.path)) continue;
        if (auto bytes = nup.read_file(f.file_index)) scan_id_names(*bytes, tables);
      }
    }
  return tables;
}

// Text meant only to be compared for equality: the write time in the file clock's own ticks, then
// the size. Anything but a regular file has size 0, and a path whose status cannot be read gives
// "none".
std::string file_stamp(const fs::path& p) {
  std::error_code ec;
  const auto status = fs::status(p, ec);
  if (ec) return "none";
  const auto when = fs::last_write_time(p, ec).time_since_epoch().count();
  const uint64_t size = fs::is_regular_file(status) ? fs::file_size(p, ec) : 0;
  return fmt::format("{}:{}", when, size);
}

}  // namespace

qv::Result<SaveIdTables> scan_package_names(const fs::path& package) {
  // Whatever is not recognised as an nx archive is opened as a nup, so a file of neither kind
  // fails there.
  return qv::format::is_nx_archive(package) ? scan_nx_names(package) : scan_nup_names(package);
}

std::optional<GameDataNamesSource> find_game_data_names(const std::optional<fs::path>& data_dir,
                                                        const std::optional<fs::path>& report_romfs,
                                                        const std::optional<fs::path>& package) {
  // The ini's stamp is part of both kinds of source, since an edit to the ini can change which
  // folder is chosen.
  const std::string ini = data_dir ? file_stamp(*data_dir / "play" / "ravk.ini") : std::string("none");
  if (auto folder = find_game_data_folder(data_dir, report_romfs))
    return GameDataNamesSource{*folder, false, fmt::format("{}|{}", file_stamp(*folder), ini)};
  std::error_code ec;
  if (package && fs::is_regular_file(*package, ec))
    return GameDataNamesSource{*package, true, fmt::format("{}|{}", file_stamp(*package), ini)};
  return std::nullopt;
}

SaveIdTables scan_game_data_names(const std::optional<GameDataNamesSource>& source) {
  if (!source) return {};
  if (!source->package) return scan_game_data_names(source->path);
  auto tables = scan_package_names(source->path);
  // The error text is dropped here; a caller that needs the reason has to use scan_package_names.
  return tables ? std::move(*tables) : SaveIdTables{};
}

// The caller's iterator holds the position between calls, so it must stay valid from one call to
// the next. None means that it has reached the end. Only the name is lower-cased here, so a query
// containing capitals would find nothing.
std::optional<std::pair<uint32_t, std::string>> next_matching_name(SaveIdMap::const_iterator& it,
                                                                    SaveIdMap::const_iterator end,
                                                                    std::string_view lowered_query) {
  for (; it != end; ++it) {
    if (lowered_query.empty() || qv::utf8_lower(it->second).find(lowered_query) != std::string::npos) {
      auto found = std::make_pair(it->first, it->second);
      // Moves past the entry before returning; otherwise the next call would find the same one
      // again.
      ++it;
      return found;
    }
  }
  return std::nullopt;
}

}  // namespace tarnwick

#include "tarnwick/shell/startup_scan.h"

#include <algorithm>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/format.h"
#include "qv-core/utf8.h"
#include "qv-core/version.h"
#include "qv-platform/dir_links.h"
#include "qv-platform/environment.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/data/listings.h"
#include "tarnwick/engine/ini.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// A folder itself, not a link or junction to one.
bool plain_folder(const fs::path& p) {
  auto kind = qv::platform::entry_kind(p);
  return kind && *kind == qv::platform::PathKind::Folder;
}

// The other copies beside the launcher folder, in listing order.
std::vector<fs::path> sibling_copies(const fs::path& launcher) {
  std::vector<fs::path> out;
  if (!launcher.has_parent_path() || launcher.parent_path() == launcher) return out;
  FolderListing listing(launcher.parent_path());
  while (auto entry = listing.next()) {
    const fs::path& p = entry->path();
    if (p == launcher || !plain_folder(p)) continue;
    out.push_back(p);
  }
  return out;
}

std::optional<fs::file_time_type> write_time(const fs::path& p) {
  std::error_code ec;
  const auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return t;
}

// An engine another copy could hand over: an absolute folder, itself no link,
// with game-build and a built ravk.exe that is a plain file. engine.txt is
// outside input: without these checks a line in it could offer any folder,
// and the next Play would run whatever ravk.exe sits there.
std::optional<fs::file_time_type> built_engine_time(const fs::path& engine) {
  if (!engine.is_absolute() || !plain_folder(engine) || !plain_folder(engine / "game-build")) return std::nullopt;
  const fs::path exe = built_game_exe_path(engine);
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(exe, ec))) return std::nullopt;
  return write_time(exe);
}

std::optional<fs::path> engine_txt_folder(const fs::path& data) {
  constexpr uint64_t kLimit = 64 * 1024;  // a path and a line end
  auto text = qv::read_small_text_file(data / "engine.txt", kLimit);
  if (!text || !qv::utf8_valid(*text)) return std::nullopt;
  const std::string_view trimmed = qv::trim_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return fs::path(std::string(trimmed));
}

}  // namespace

std::optional<ReuseScanPlaces> reuse_scan_places() {
  auto launcher = exe_dir();
  if (!launcher) return std::nullopt;
  ReuseScanPlaces places{*launcher, data_dir(), std::nullopt, locate_engine()};
  if (auto appdata = qv::platform::env_text("APPDATA"); appdata && !appdata->empty() && qv::utf8_valid(*appdata))
    places.appdata = fs::path(*appdata) / "Tarnwick";
  return places;
}

std::optional<FoundBuild> find_reuse_offer(const Config& config) {
  auto places = reuse_scan_places();
  if (!places) return std::nullopt;
  return find_reuse_offer(config, *places);
}

std::optional<FoundBuild> find_reuse_offer(const Config& config, const ReuseScanPlaces& places) {
  std::error_code ec;
  if (places.current_engine && fs::is_regular_file(built_game_exe_path(*places.current_engine), ec))
    return std::nullopt;  // this engine already has a game

  const std::vector<fs::path> siblings = sibling_copies(places.launcher);
  std::vector<fs::path> data_candidates;
  if (places.data) data_candidates.push_back(*places.data);
  if (places.appdata) data_candidates.push_back(*places.appdata);
  for (const fs::path& s : siblings) data_candidates.push_back(s / "data");

  std::vector<fs::path> engines;
  for (const fs::path& d : data_candidates)
    if (auto named = engine_txt_folder(d)) engines.push_back(std::move(*named));
  for (const fs::path& s : siblings) engines.push_back(s / "engine" / "ravk-recomp");

  std::vector<fs::path> seen;
  std::optional<std::pair<fs::path, fs::file_time_type>> best;
  for (const fs::path& engine : engines) {
    if (places.current_engine && engine == *places.current_engine) continue;
    const auto built = built_engine_time(engine);
    if (!built) continue;
    fs::path canonical = fs::canonical(engine, ec);
    if (ec) canonical = engine;
    if (std::ranges::find(seen, canonical) != seen.end()) continue;
    seen.push_back(std::move(canonical));
    if (!best || *built > best->second) best.emplace(engine, *built);
  }
  if (!best) return std::nullopt;
  const std::string text = qv::utf8_lossy(best->first.string());
  if (std::ranges::find(config.reuse_dismissed, text) != config.reuse_dismissed.end()) return std::nullopt;
  // The card names the engine folder itself: the one "Use this build" adopts.
  const auto built_at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(best->second));
  return FoundBuild{best->first, path_display(best->first), built_at};
}

std::string built_by_text(std::string_view ini_text, std::string_view version) {
  std::string out;
  out.reserve(ini_text.size() + 64);
  std::string section;
  for (const std::string& line : collect_lines(ini_text)) {
    const std::string_view body = qv::trim_whitespace(line);
    if (body.starts_with('[')) {
      const size_t close = body.find(']');
      section = qv::ascii_lowercase(qv::trim_whitespace(body.substr(1, close == std::string_view::npos ? body.npos : close - 1)));
    }
    // Only [engine]'s own built_by: built_by_x and other sections' keys keep their lines.
    bool stamp = false;
    if (section == "engine" && body.starts_with("built_by")) {
      const std::string_view rest = qv::trim_whitespace(body.substr(8));
      stamp = rest.starts_with('=');
    }
    if (stamp) out += fmt::format("built_by = {}", version);
    else out += line;
    out += "\r\n";
  }
  return out;
}

void refresh_built_by(const fs::path& ini, const fs::path& game_exe) {
  const auto ini_time = write_time(ini), exe_time = write_time(game_exe);
  if (!ini_time || !exe_time || *exe_time <= *ini_time) return;
  const IniValues values = read_ini_file(ini);
  if (!values.contains("engine.built_by")) return;
  auto text = qv::read_text_file(ini);
  if (!text) return;
  (void)qv::write_file_atomic(ini, built_by_text(*text, qv::kVersion));  // best effort: the next start tries again
}

void refresh_built_by() {
  const auto data = data_dir();
  const auto engine = locate_engine();
  if (!data || !engine) return;
  refresh_built_by(*data / "play" / "ravk.ini", built_game_exe_path(*engine));
}

}  // namespace tarnwick

/*
 * Keeps and checks the release stamps in ravk.ini under the data folder's play folder, and tells
 * whether a package still has packed files to write out. Nothing is cached: each call reads the
 * file afresh, so a stamp written by stamp_carried_by counts at the next check_built_by. A missing
 * data folder ends the lookups that start from it with no result, while
 * engine_predates_packed_reader is handed its play folder by the caller.
 */
#include "tarnwick/engine/version_stamps.h"

#include <array>
#include <system_error>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/utf8.h"
#include "qv-core/version.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/engine/ini.h"
#include "tarnwick/engine/settings_readback.h"
#include "tarnwick/gamedata/nup_data.h"
#include "tarnwick/data/snapshots.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> ravk_ini() {
  auto data = data_dir();
  if (!data) return std::nullopt;
  return *data / "play" / "ravk.ini";
}

const std::string* find(const IniValues& values, const char* key) {
  auto it = values.find(key);
  return it == values.end() ? nullptr : &it->second;
}

// The first release whose engine reads files that a package keeps packed.
constexpr std::array<uint32_t, 3> kPackedReaderRelease = {0, 1, 20};

}  // namespace

std::optional<BuiltByMismatch> check_built_by() {
  if (!game_is_built()) return std::nullopt;
  const auto ini = ravk_ini();
  if (!ini) return std::nullopt;
  const IniValues values = read_ini_file(*ini);
  // The carried_by stamp is tried first, so a build made by another release but carried over to
  // this one counts as matching whatever built_by says.
  if (const auto* carried = find(values, "engine.carried_by"); carried && qv::trim_whitespace(*carried) == qv::kVersion)
    return std::nullopt;
  const auto* built = find(values, "engine.built_by");
  if (built && *built == qv::kVersion) return std::nullopt;
  // A missing built_by key is still a mismatch, reported with an empty built_by.
  return BuiltByMismatch{built ? std::optional(*built) : std::nullopt, std::string(qv::kVersion)};
}

void stamp_carried_by(const fs::path& engine, std::string_view version) {
  std::error_code ec;
  if (!fs::is_regular_file(built_game_exe_path(engine), ec)) return;
  const auto ini = ravk_ini();
  if (!ini) return;
  auto text = qv::read_small_text_file(*ini, kEngineSettingsFileLimit);
  // Text that could not be read or is not valid UTF-8 is left untouched rather than rewritten.
  if (!text || !qv::utf8_valid(*text)) return;
  // Through a temporary and a rename: a write cut short must not leave half a ravk.ini.
  (void)qv::write_file_atomic(*ini, std::string_view(set_ini_key(*text, "engine", "carried_by", version)));
}

bool engine_predates_packed_reader(const fs::path& play) {
  const IniValues values = read_ini_file(play / "ravk.ini");
  const auto* built = find(values, "engine.built_by");
  if (!built) return true;
  // Parts compare as numbers, first to last: "0.1.9" gives {0, 1, 9}, older than {0, 1, 20},
  // though as text it would sort after it. Parts left out stay 0.
  std::array<uint32_t, 3> version{};
  size_t count = 0;
  std::string_view rest = *built;
  while (count < version.size()) {
    const size_t dot = rest.find('.');
    if (auto n = parse_ini_u32(qv::trim_whitespace(rest.substr(0, dot)))) version[count++] = *n;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return version < kPackedReaderRelease;
}

std::optional<PackedFilesPending> pending_packed_files() {
  const auto ini = ravk_ini();
  if (!ini) return std::nullopt;
  const IniValues values = read_ini_file(*ini);
  std::error_code ec;
  // symlink_status does not follow links, so an overlay path that is itself a link to a folder
  // does not count as written out.
  if (const auto* overlay = find(values, "fs.romfs_overlay");
      overlay && fs::symlink_status(fs::path(*overlay), ec).type() == fs::file_type::directory)
    return std::nullopt;
  const auto* romfs = find(values, "fs.romfs");
  if (!romfs) return std::nullopt;
  const fs::path package(*romfs);
  if (!fs::is_regular_file(package, ec) || !packed_files_summary(package)) return std::nullopt;
  return PackedFilesPending{package};
}

}  // namespace tarnwick

#pragma once
// Settings snapshots ({data}/snapshots) and the engine-settings edit that
// takes one before it changes a file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/error.h"

namespace tarnwick {

// One folder of {data}/snapshots.
struct SettingsSnapshot {
  std::filesystem::path path;
  std::string name;                 // "{seconds}-{label}"
  std::vector<std::string> files;   // entry names, listing order; empty when unlistable
  std::optional<int64_t> modified;  // last write, 100-nanosecond units since 1601
};

inline constexpr size_t kSnapshotsKept = 20;
// An engine settings file the launcher edits in place is read whole; one
// larger than this is left alone.
inline constexpr uint64_t kEngineSettingsFileLimit = 16 * 1024 * 1024;

// Copies config.json, play/controls.ini and play/ravk.ini (those that exist)
// into {data}/snapshots/{seconds}-{label} and prunes beyond the 20 newest.
// None when nothing was copied, there is no data folder, or the label cannot
// be a folder name.
std::optional<std::filesystem::path> take_snapshot(std::string_view label);
// Every sub-folder of {data}/snapshots, newest (greatest name) first.
std::vector<SettingsSnapshot> list_snapshots();
// Sets `key = value` in `section` of an ini file, keeping every other line,
// after an automatic snapshot at most every five minutes.
qv::Result<void> snapshot_before_engine_settings(const std::filesystem::path& ini, std::string_view section,
                                                 std::string_view key, std::string_view value);
// The edit itself: the new text of an ini file.
std::string set_ini_key_text(std::string_view text, std::string_view section, std::string_view key,
                             std::string_view value);

}  // namespace tarnwick

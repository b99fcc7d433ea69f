#pragma once
// config.json: the record's texts, the file's save (through a temporary file
// renamed over the old one), the autosave's change check and the start-up
// read that keeps a rejected file aside.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qv-core/error.h"
#include "tarnwick/settings/settings.h"

namespace tarnwick {

// The compact text of the whole record (the change check compares it).
qv::Result<std::string> config_to_json(const Config& c);
// The file form: indented two spaces a level, no line break after the last brace.
qv::Result<std::string> config_to_file_json(const Config& c);
// The compact text of `paths` alone, exactly as it appears in config_to_json.
std::string write_paths_json(const Paths& p);
// Reads config.json's text; nothing but white space may follow the root.
qv::Result<Config> config_from_json(std::string_view text);
// Reads the root value: object or array form, missing keys from default_config().
qv::Result<Config> read_config(const json::Value& v);

// Writes config.json in `data_dir` (none: "APPDATA is not set") through a
// temporary of its own ("config.json.tmp.<unique>.qvtmp"), flushed to disk
// and renamed over the old file, so two launchers saving at once never tear it.
// A failed save removes its temporary and leaves config.json as it was.
qv::Result<void> save_config(const Config& c, const std::optional<std::filesystem::path>& data_dir);

// One change check of the settings autosave (the caller keeps the 0.4 s
// timer and the pending states). When the compact text differs from
// `last_saved` it saves, takes the new text as `last_saved` whether the save
// worked or not (so a failing save is tried again only after the next
// change), and says whether the game paths changed.
struct AutosaveOutcome {
  bool saved = false;                       // a save was attempted
  std::optional<std::string> error_toast;   // "Settings could not be saved: {}"
  bool paths_changed = false;               // start the detect task
};
AutosaveOutcome settings_autosave_step(std::string& last_saved, const Config& c,
                                       const std::optional<std::filesystem::path>& data_dir);

// The start-up read of config.json. A missing file or data folder gives the
// defaults. A file that cannot be opened or is not UTF-8, and a file the
// reader rejects, is moved aside under a name no earlier file holds
// (config.json.bad, then config.json.1.bad, ...) so that no save overwrites it.
// config.json is a few kilobytes; a file larger than this is set aside unread.
inline constexpr uint64_t kConfigFileLimit = 16 * 1024 * 1024;

struct LoadedConfig {
  Config config;
  std::optional<std::string> warning;  // the warning toast, when there is one
  std::optional<std::filesystem::path> moved_to;
  // config.json was read and accepted; and whether its root object names
  // "interface_mode" (a file written before the key existed opens in the
  // advanced interface).
  bool read = false;
  bool names_interface_mode = false;
};
LoadedConfig load_config(const std::optional<std::filesystem::path>& data_dir);

}  // namespace tarnwick

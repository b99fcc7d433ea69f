#pragma once
// Where the launcher keeps its files: the data folder (portable beside the
// executable, or per user under APPDATA), portable mode and the first-start rule.

#include <filesystem>
#include <optional>
#include <string>

#include "qv-core/error.h"

namespace tarnwick {

// --- The data folder --------------------------------------------------------

// The folder that holds the running executable; none when its path cannot be read.
std::optional<std::filesystem::path> exe_dir();
// {launcher}/data when the launcher folder holds portable.txt (any letter case, any kind of entry).
std::optional<std::filesystem::path> portable_data_dir(const std::filesystem::path& launcher);
// %APPDATA%/Tarnwick; none when APPDATA is unset, empty or not valid text
// (on Linux, where APPDATA is rarely set, the settings folder that stands in
// for it: see qv::platform::user_settings_folder).
std::optional<std::filesystem::path> per_user_dir();
// The portable data folder, else the per-user folder, else none. Creates nothing;
// looks at the disk and the environment again on every call.
std::optional<std::filesystem::path> data_dir();
// Why the launcher cannot keep anything in `data` (made with its parents
// when missing): "{folder}: {the system's reason}", found by writing, flushing
// and removing a small temporary there; none when it can.
std::optional<std::string> data_folder_write_problem(const std::filesystem::path& data);
std::optional<std::filesystem::path> save_root();  // {data}/save
std::optional<std::filesystem::path> work_dir();   // {data}/work

// Turns portable mode on (creates {launcher}/data and portable.txt, then copies
// the saves, config.json and installed mods of the per-user folder where the
// portable folder lacks them) or off (removes the marker). On success gives the
// folder the saves were copied to, when they were.
qv::Result<std::optional<std::filesystem::path>> set_portable_mode(const std::filesystem::path& launcher, bool on);

// A copy started on a PC where the launcher never ran keeps everything beside
// itself: with no marker and no per-user folder, it becomes portable. Reports nothing.
void first_start_portable_default();

}  // namespace tarnwick

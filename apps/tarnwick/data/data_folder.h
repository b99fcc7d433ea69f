#pragma once
// Where the launcher keeps its files: the data folder (portable beside the
// executable, or per user under APPDATA), portable mode, the first-start rule,
// and the carried build tools with their background fetch at start-up.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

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

// --- Carried build tools ----------------------------------------------------

struct CarriedTool {
  std::string_view id;       // names the marker file and the unpack folder
  std::string_view name;     // shown in progress messages
  std::string_view archive;  // file name in tools/download
  std::string_view url;      // https address of the release archive
  std::string_view sha256;   // published digest of the archive, lower-case hex; the marker's content
  std::string_view exe;      // the tool's executable inside the archive
  std::string_view version;
  uint64_t size = 0;  // expected archive bytes, for download progress only
};

extern const std::array<CarriedTool, 4> kCarriedTools;  // clang, cmake, ninja, python

// The engine folder's tools/bin; none without an engine folder.
std::optional<std::filesystem::path> tools_bin_dir();
// The tool's executable is a file in tools/bin and its marker there holds the table's digest.
bool tool_is_carried(const CarriedTool& tool);

// Progress of a download: a fraction of the whole run (0 to 1) and a message.
using ToolProgress = std::function<void(float fraction, std::string_view message)>;
using ToolDownloader = std::function<qv::Result<void>(const ToolProgress&)>;

// Fetches every tool that is not carried yet. Runs one at a time in the process,
// so the start-up fetch and an explicit fetch never write the same files at once.
qv::Result<void> download_tool(const ToolProgress& progress);
// Replaces what download_tool runs (the toolchain code installs the real
// download; tests install stand-ins). An empty function restores the default.
void set_tool_downloader(ToolDownloader downloader);

// Starts fetch_tools_thread on a detached thread when a carried tool is missing,
// at most once per process.
void start_tools_fetch();
// The fetch thread: runs download_tool, logging its progress to {engine}/tools/fetch.log.
void fetch_tools_thread();
// One line of fetch.log: the percentage right-aligned in three columns, "% ", the message.
std::string fetch_log_line(float fraction, std::string_view message);

}  // namespace tarnwick

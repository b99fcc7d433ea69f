#pragma once
// The build tools the launcher carries in the engine's tools folder: their
// table, the test whether one is carried, the fetch (download with curl,
// digest check, unpack with tar, hard links into tools/bin) and the
// background fetch at start-up.
//
// Index: the table - carried or not - the fetch and its steps - the
// start-up thread.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/error.h"
#include "tarnwick/settings/settings.h"

namespace tarnwick {

// --- The table --------------------------------------------------------------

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

// The carried tools are Windows programs: only the Windows build fetches them.
#if defined(_WIN32)
inline constexpr bool kToolsAreCarried = true;
#else
inline constexpr bool kToolsAreCarried = false;
#endif

// clang, cmake, ninja, python, with the default download hosts. Each row's
// digest is the one published for its archive, unless the build's
// configuration names another for it.
extern const std::array<CarriedTool, 4> kCarriedTools;

// The table with the download hosts `hosts` names in front of the table's
// paths. It owns the addresses its rows' `url` views.
class CarriedToolTable {
 public:
  explicit CarriedToolTable(const ToolHosts& hosts);
  CarriedToolTable(const CarriedToolTable&) = delete;
  CarriedToolTable& operator=(const CarriedToolTable&) = delete;
  const std::array<CarriedTool, 4>& rows() const { return rows_; }

 private:
  std::array<std::string, 4> urls_;
  std::array<CarriedTool, 4> rows_;
};

// The download hosts config.json in the data folder names; the defaults when
// there is no such file or it cannot be read. Reads only: a bad file is left
// for the launcher's own start-up read to deal with.
ToolHosts configured_tool_hosts();

// The build configuration's digest file (build_config/, from the CMake cache
// value TW_CARRIED_TOOL_DIGESTS): "{id} {digest}" lines, '#' comments.
std::string_view carried_tool_digests();
// The digest `config` publishes for the tool `id`: 64 lower-case hex
// characters, or empty when it names none (or a malformed one).
std::string_view published_digest_in(std::string_view config, std::string_view id);
// The rows this build cannot fetch, because it knows no digest to check their
// download against, in table order.
std::vector<const CarriedTool*> unfetchable_tools();
// Requirements' words for them ("" when every row can be fetched).
std::string unfetchable_tools_text();

// --- Carried or not ---------------------------------------------------------

// The engine folder's tools/bin; none without an engine folder.
std::optional<std::filesystem::path> tools_bin_dir();
// The tool's executable is a file in tools/bin and its marker there holds the table's digest.
bool tool_is_carried(const CarriedTool& tool);

// --- The fetch --------------------------------------------------------------

// Progress of a download: a fraction of the whole run (0 to 1) and a message.
using ToolProgress = std::function<void(float fraction, std::string_view message)>;
using ToolDownloader = std::function<qv::Result<void>(const ToolProgress&)>;

// Past these a hung curl or tar is stopped (curl also gets --max-time 1800).
inline constexpr std::chrono::seconds kCurlTimeLimit{1860};
inline constexpr std::chrono::seconds kTarTimeLimit{1800};

struct ToolFetch {
  std::span<const CarriedTool> rows = kCarriedTools;
  const std::atomic<bool>* cancel = nullptr;  // set: the running tool is stopped, "cancelled by the user"
  std::chrono::milliseconds curl_limit = kCurlTimeLimit;
  std::chrono::milliseconds tar_limit = kTarTimeLimit;
};

// Fetches every row of `fetch` that is not carried yet, in order; the first
// failure ends the run. Runs one at a time in the process, so the start-up
// fetch and an explicit fetch never write the same files at once.
qv::Result<void> download_tools(const ToolFetch& fetch, const ToolProgress& progress);
// download_tools over the table with configured_tool_hosts(), or what
// set_tool_downloader installed.
qv::Result<void> download_tool(const ToolProgress& progress, const std::atomic<bool>* cancel = nullptr);
// Replaces what download_tool runs (tests install stand-ins). An empty
// function restores the real fetch.
void set_tool_downloader(ToolDownloader downloader);

// Downloads `row` with curl to "{archive}.partial" beside `archive_path` and
// renames it there once its digest matches; on any failure the partial file
// is gone. `base` is the run's fraction before this row.
qv::Result<void> fetch_archive(const CarriedTool& row, const std::filesystem::path& archive_path, float base,
                               const ToolFetch& fetch, const ToolProgress& progress);

// SystemRoot/System32/{tool_name}; the bare name when SystemRoot is unset or not text.
std::filesystem::path windows_tool_path(std::string_view tool_name);
// The first file named `file_name` (ASCII letters in any case) depth-first
// under `folder`, at most `depth` folder levels down; folders' own names are
// never compared, and a link to a folder counts as a folder.
std::optional<std::filesystem::path> find_file_in_tree(const std::filesystem::path& folder, std::string_view file_name,
                                                       unsigned depth);
// Makes `target` hold everything under `source`: files as hard links, copied
// only where a link cannot be made. Links in `source` are carried over as
// themselves, never followed.
qv::Result<void> copy_tree_linked(const std::filesystem::path& source, const std::filesystem::path& target);

// --- The start-up fetch -----------------------------------------------------

// A carried tool is missing that this build can fetch (or a stand-in
// downloader is installed): the start-up fetch has something to do.
bool tools_fetch_wanted();
// Starts fetch_tools_thread on a detached thread when kToolsAreCarried and
// tools_fetch_wanted(), at most once per process; with nothing to fetch no
// thread starts and no fetch.log is written.
void start_tools_fetch();
// The fetch thread: runs download_tool, logging its progress to {engine}/tools/fetch.log.
void fetch_tools_thread();
// Cancels the start-up fetch and waits up to `grace` for it to stop its
// curl or tar, so that none outlives the launcher.
void stop_tools_fetch(std::chrono::milliseconds grace);
// One line of fetch.log: the percentage right-aligned in three columns, "% ", the message.
std::string fetch_log_line(float fraction, std::string_view message);

}  // namespace tarnwick

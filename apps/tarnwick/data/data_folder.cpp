#include "tarnwick/data/data_folder.h"

#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "qv-core/format.h"
#include "qv-core/utf8.h"
#include "qv-platform/environment.h"
#include "qv-platform/system.h"
#include "qv-platform/thread.h"
#include "tarnwick/data/tree_copy.h"
#include "tarnwick/engine/engine_folder.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

std::string os_text(const std::error_code& ec) { return ec.message(); }


bool exists_as(const fs::path& p, fs::file_type type) {
  std::error_code ec;
  return fs::status(p, ec).type() == type;
}

// "cannot be found": the query fails or says there is nothing.
bool cannot_be_found(const fs::path& p) {
  std::error_code ec;
  return !fs::exists(p, ec) || ec;
}

qv::Result<void> write_empty_file(const fs::path& p) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) return qv::fail("writing {}: {}", p.string(), std::generic_category().message(errno));
  return {};
}

}  // namespace

// --- The data folder --------------------------------------------------------

std::optional<fs::path> exe_dir() {
  auto exe = qv::platform::executable_path();
  if (!exe) return std::nullopt;
  fs::path parent = exe->parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

std::optional<fs::path> portable_data_dir(const fs::path& launcher) {
  std::error_code ec;
  fs::directory_iterator it(launcher, ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;  // the listing broke off
    if (qv::equal_ignoring_ascii_case(qv::utf8_lossy(it->path().filename().string()), "portable.txt")) return launcher / "data";
  }
  return std::nullopt;
}

std::optional<fs::path> per_user_dir() {
  auto folder = qv::platform::user_settings_folder();
  if (!folder) return std::nullopt;
  return *folder / "Tarnwick";
}

std::optional<fs::path> data_dir() {
  if (auto launcher = exe_dir())
    if (auto portable = portable_data_dir(*launcher)) return portable;
  return per_user_dir();
}

std::optional<fs::path> save_root() {
  auto d = data_dir();
  return d ? std::optional(*d / "save") : std::nullopt;
}

std::optional<fs::path> work_dir() {
  auto d = data_dir();
  return d ? std::optional(*d / "work") : std::nullopt;
}

qv::Result<std::optional<fs::path>> set_portable_mode(const fs::path& launcher, bool on) {
  const fs::path marker = launcher / "portable.txt";
  if (!on) {
    std::error_code ec;
    fs::remove(marker, ec);  // an absent marker is no error
    if (ec && ec != std::errc::no_such_file_or_directory)
      return qv::fail("removing {}: {}", marker.string(), os_text(ec));
    return std::optional<fs::path>();
  }
  const fs::path data = launcher / "data";
  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec) return qv::fail("creating {}: {}", data.string(), os_text(ec));
  QV_TRY(write_empty_file(marker));

  std::optional<fs::path> saves_copied;
  const auto per_user = per_user_dir();
  if (!per_user) return saves_copied;
  // Copies fill only what the portable folder lacks; their failures are not reported.
  if (exists_as(*per_user / "save", fs::file_type::directory) && cannot_be_found(data / "save"))
    if (copy_dir_tree(*per_user / "save", data / "save")) saves_copied = data / "save";
  if (exists_as(*per_user / "config.json", fs::file_type::regular) && cannot_be_found(data / "config.json"))
    fs::copy_file(*per_user / "config.json", data / "config.json", ec);
  if (exists_as(*per_user / "play" / "mods", fs::file_type::directory) && cannot_be_found(data / "play" / "mods"))
    (void)copy_dir_tree(*per_user / "play" / "mods", data / "play" / "mods");
  return saves_copied;
}

void first_start_portable_default() {
  const auto launcher = exe_dir();
  if (!launcher || portable_data_dir(*launcher)) return;
  const auto per_user = per_user_dir();
  if (!per_user) return;
  // Only a folder that is plainly absent makes this copy portable: a query that
  // fails for another reason (permissions) says nothing about a first start.
  std::error_code ec;
  const auto st = fs::status(*per_user, ec);
  if (st.type() != fs::file_type::not_found) return;
  fs::create_directories(*launcher / "data", ec);
  if (ec) return;
  (void)write_empty_file(*launcher / "portable.txt");
}

// --- Carried build tools ----------------------------------------------------

// The published digests arrive with the toolchain download; until then no
// marker can match (an empty digest never counts as carried).
const std::array<CarriedTool, 4> kCarriedTools = {{
    {"clang", "LLVM (clang-cl and lld-link)", "clang+llvm-23.1.5-x86_64-pc-windows-msvc.tar.xz",
     "https://github.com/llvm/llvm-project/releases/download/llvmorg-23.1.5/"
     "clang%2Bllvm-23.1.5-x86_64-pc-windows-msvc.tar.xz",
     "", "clang-cl.exe", "23.1.5", 901309624},
    {"cmake", "CMake", "cmake-3.31.6-windows-x86_64.zip",
     "https://github.com/Kitware/CMake/releases/download/v3.31.6/cmake-3.31.6-windows-x86_64.zip", "", "cmake.exe",
     "3.31.6", 46473549},
    {"ninja", "Ninja", "ninja-win.zip", "https://github.com/ninja-build/ninja/releases/download/v1.13.1/ninja-win.zip",
     "", "ninja.exe", "1.13.1", 289808},
    {"python", "Python", "python-3.12.8-embed-amd64.zip",
     "https://www.python.org/ftp/python/3.12.8/python-3.12.8-embed-amd64.zip", "", "python.exe", "3.12.8", 11094114},
}};

std::optional<fs::path> tools_bin_dir() {
  auto engine = locate_engine();
  if (!engine) return std::nullopt;
  return *engine / "tools" / "bin";
}

bool tool_is_carried(const CarriedTool& tool) {
  if (tool.sha256.empty()) return false;
  const auto bin = tools_bin_dir();
  if (!bin || !exists_as(*bin / tool.exe, fs::file_type::regular)) return false;
  auto text = qv::read_small_text_file(*bin / fmt::format(".carried-{}", tool.id), 4096);
  return text && qv::utf8_valid(*text) && qv::trim_whitespace(*text) == tool.sha256;
}

namespace {

std::mutex g_download_mutex;  // one download at a time in the process
std::mutex g_downloader_mutex;
ToolDownloader g_downloader;
std::atomic<bool> g_fetch_started{false};

qv::Result<void> download_unavailable(const ToolProgress&) {
  return qv::fail("downloading the carried build tools is not available in this build yet");
}

}  // namespace

void set_tool_downloader(ToolDownloader downloader) {
  std::lock_guard lock(g_downloader_mutex);
  g_downloader = std::move(downloader);
}

qv::Result<void> download_tool(const ToolProgress& progress) {
  ToolDownloader run;
  {
    std::lock_guard lock(g_downloader_mutex);
    run = g_downloader ? g_downloader : ToolDownloader(download_unavailable);
  }
  std::lock_guard lock(g_download_mutex);
  return run(progress);
}

std::string fetch_log_line(float fraction, std::string_view message) {
  // Whole percent, ties to even (12.5 shows as 12), as the switch's printer does.
  return fmt::format("{:>3}% {}\n", static_cast<long>(std::nearbyint(fraction * 100.0f)), message);
}

void fetch_tools_thread() {
  std::optional<std::ofstream> log;
  if (auto engine = locate_engine()) {
    log.emplace(*engine / "tools" / "fetch.log", std::ios::binary | std::ios::trunc);
    if (!*log) log.reset();  // the fetch runs without a log
  }
  auto result = download_tool([&](float fraction, std::string_view message) {
    if (log) *log << fetch_log_line(fraction, message) << std::flush;
  });
  if (!result && log) *log << "failed: " << result.error().text() << "\n";
}

void start_tools_fetch() {
  bool all_carried = true;
  for (const auto& tool : kCarriedTools) all_carried = all_carried && tool_is_carried(tool);
  if (all_carried || g_fetch_started.exchange(true)) return;
  // The platform's usual thread stack; the download itself keeps its buffers on the heap.
  (void)qv::platform::start_thread("", std::size_t{8} << 20, fetch_tools_thread);
}

}  // namespace tarnwick

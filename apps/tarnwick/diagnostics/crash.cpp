#include "tarnwick/diagnostics/crash.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/utf8.h"
#include "qv-core/version.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/diagnostics/fatal_signal.h"
#include "tarnwick/tasks/activity.h"
#include "tarnwick/tasks/task_log.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
constexpr std::string_view kBuiltFor = "windows x86_64";
#else
constexpr std::string_view kBuiltFor = "linux x86_64";
#endif
#ifdef NDEBUG
constexpr std::string_view kProfile = "release";
#else
constexpr std::string_view kProfile = "debug";
#endif

uint64_t unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : uint64_t(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Made here and only here, so two failures in one second never share a folder.
std::optional<fs::path> create_report_folder(const fs::path& crashes) {
  std::error_code ec;
  fs::create_directories(crashes, ec);
  const std::string name = fmt::format("crash-{}", unix_seconds());
  for (int n = 1; n < 100; ++n) {
    fs::path folder = crashes / (n == 1 ? name : fmt::format("{} ({})", name, n));
    if (fs::create_directory(folder, ec)) return folder;
    if (ec) return std::nullopt;
  }
  return std::nullopt;
}

std::atomic<bool> g_report_claimed{false};

// Keeps the newest kCrashReportsKept report folders (their names sort by time).
void prune_crash_reports(const fs::path& crashes) {
  std::error_code ec;
  std::vector<fs::path> reports;
  for (fs::directory_iterator it(crashes, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) reports.push_back(it->path());
  if (reports.size() <= kCrashReportsKept) return;
  std::sort(reports.begin(), reports.end());
  for (size_t i = 0; i + kCrashReportsKept < reports.size(); ++i) fs::remove_all(reports[i], ec);
}

}  // namespace

bool claim_crash_report() { return !g_report_claimed.exchange(true); }

std::string crash_summary_head() {
  return fmt::format("Tarnwick crash report\n{}\nversion: {} ({})\nbuilt: {}\nprofile: {}\n", std::string(24, '='),
                     qv::kVersion, qv::kBuildId, kBuiltFor, kProfile);
}

std::optional<fs::path> write_crash_report(const fs::path& data, std::string_view location, std::string_view message) {
  const auto folder = create_report_folder(data / "crashes");
  if (!folder) return std::nullopt;
  std::string summary = crash_summary_head() + fmt::format("location: {}\n\n{}\n\nBefore it stopped:\n", location, message);
  const std::vector<std::string> recent = recent_activity();
  for (size_t i = 0; i < recent.size(); ++i) summary += (i ? "\n" : "") + recent[i];
  summary += '\n';
  if (!qv::write_file_atomic(*folder / "summary.txt", summary)) return std::nullopt;
  if (auto settings = qv::File::open(data / "config.json"))
    if (auto excerpt = settings->read_exact_at(0, std::min<uint64_t>(settings->size(), kConfigExcerptBytes)))
      (void)qv::write_file_atomic(*folder / "config.json", *excerpt);
  std::error_code ec;
  for (const char* name : kCopiedPlayFiles)
    if (fs::is_regular_file(data / "play" / name, ec))
      fs::copy_file(data / "play" / name, *folder / name, fs::copy_options::overwrite_existing, ec);
  prune_crash_reports(data / "crashes");
  return folder;
}

void panic_notice(std::string_view location, std::string_view message) {
  const auto data = data_dir();
  if (!data) return;
  if (auto report = write_crash_report(*data, location, message))
    fmt::print(stderr, "Tarnwick stopped unexpectedly. A report is in {}\n", qv::utf8_lossy(report->string()));
}

namespace {

std::terminate_handler g_previous = nullptr;

void on_terminate() {
  std::string message = "the program ended without a reason";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      message = fmt::format("unhandled exception: {}", x.what());
    } catch (...) {
      message = "unhandled exception of an unknown type";
    }
  }
  // C++ gives no source position for either kind of failure.
  if (claim_crash_report()) panic_notice("unknown:0:0", fmt::format("panicked at unknown:0:0:\n{}", message));
  if (g_previous) g_previous();
  std::abort();
}

}  // namespace

void install_panic_hook() {
  std::terminate_handler previous = std::set_terminate(on_terminate);
  if (previous != on_terminate) g_previous = previous;
  if (const auto data = data_dir())
    install_fatal_signal_handlers({(*data / "crashes").string(), data->string(), crash_summary_head()});
}

}  // namespace tarnwick

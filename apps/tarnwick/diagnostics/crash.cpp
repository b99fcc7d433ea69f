#include "tarnwick/diagnostics/crash.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/utf8.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/diagnostics/fatal_signal.h"
#include "tarnwick/tasks/activity.h"
#include "tarnwick/tasks/task_log.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// The report's first two lines, the same on both paths.
std::string summary_head() { return fmt::format("Tarnwick crash report\n{}\n", product_line()); }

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

std::optional<fs::path> write_crash_report(const fs::path& data, std::string_view location, std::string_view message) {
  const std::string stamp = utc_file_stamp();
  std::error_code ec;
  fs::path folder = data / "crashes" / stamp;
  // Two failures within one second get folders of their own.
  for (int n = 2; fs::exists(folder, ec) && n < 100; ++n) folder = data / "crashes" / fmt::format("{} ({})", stamp, n);
  fs::create_directories(folder, ec);
  if (ec) return std::nullopt;
  std::string summary = summary_head() + fmt::format("time: {} UTC\nlocation: {}\nmessage: {}\n\nBefore it stopped:\n",
                                                     stamp, location, message);
  for (const auto& line : recent_activity()) summary += fmt::format("  {}\n", line);
  if (!qv::write_file_atomic(folder / "summary.txt", summary)) return std::nullopt;
  if (auto settings = qv::File::open(data / "config.json"))
    if (auto excerpt = settings->read_exact_at(0, std::min<uint64_t>(settings->size(), kConfigExcerptBytes)))
      (void)qv::write_file_atomic(folder / "config.json", *excerpt);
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
  if (claim_crash_report()) panic_notice("unknown:0:0", message);
  if (g_previous) g_previous();
  std::abort();
}

}  // namespace

void install_panic_hook() {
  std::terminate_handler previous = std::set_terminate(on_terminate);
  if (previous != on_terminate) g_previous = previous;
  if (const auto data = data_dir())
    install_fatal_signal_handlers({(*data / "crashes").string(), (*data / "config.json").string(),
                                   summary_head()});
}

}  // namespace tarnwick

#include "tarnwick/diagnostics/crash.h"

#include <exception>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/utf8.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/tasks/activity.h"
#include "tarnwick/tasks/task_log.h"

namespace tarnwick {

namespace fs = std::filesystem;

std::optional<fs::path> write_crash_report(const fs::path& data, std::string_view location, std::string_view message) {
  const std::string stamp = utc_file_stamp();
  std::error_code ec;
  fs::path folder = data / "crashes" / stamp;
  // Two failures within one second get folders of their own.
  for (int n = 2; fs::exists(folder, ec) && n < 100; ++n) folder = data / "crashes" / fmt::format("{} ({})", stamp, n);
  fs::create_directories(folder, ec);
  if (ec) return std::nullopt;
  std::string summary = fmt::format("Tarnwick crash report\n{}\ntime: {} UTC\nlocation: {}\nmessage: {}\n\nBefore it stopped:\n",
                                    product_line(), stamp, location, message);
  for (const auto& line : recent_activity()) summary += fmt::format("  {}\n", line);
  if (!qv::write_file_atomic(folder / "summary.txt", summary)) return std::nullopt;
  if (auto settings = qv::read_file(data / "config.json"))
    (void)qv::write_file_atomic(folder / "config.json", *settings);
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
  panic_notice("unknown:0:0", message);
  if (g_previous) g_previous();
  std::abort();
}

}  // namespace

void install_panic_hook() {
  std::terminate_handler previous = std::set_terminate(on_terminate);
  if (previous != on_terminate) g_previous = previous;
}

}  // namespace tarnwick

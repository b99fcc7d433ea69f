/*
 * Decides where task logs live, creates each with its header, finds the newest and deletes old
 * ones. open_task_log builds the file under a temporary name, renames it into place and hands back
 * a stream for the task's lines. The file name links the parts: task_log_kind recovers the kind
 * from the prefix written there, and both the search and the pruning skip names it does not
 * recognise. Arguments given to set_task_log_arguments are global and appear only in logs opened
 * afterwards.
 */
#include "tarnwick/tasks/task_log.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "qv-core/files.h"
#include "qv-core/utf8.h"
#include "qv-core/version.h"
#include "qv-platform/environment.h"
#include "qv-platform/system.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/data/listings.h"
#include "tarnwick/tasks/diagnose.h"
#include "tarnwick/tasks/runner.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
constexpr std::string_view kOsName = "windows";
#elif defined(__linux__)
constexpr std::string_view kOsName = "linux";
#else
constexpr std::string_view kOsName = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view kArchName = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArchName = "aarch64";
#else
constexpr std::string_view kArchName = "unknown";
#endif

std::string display(const fs::path& p) { return qv::utf8_lossy(p.string()); }

std::mutex g_args_mutex;
// Unset means the process's own arguments are shown; a list that was set, even an empty one,
// replaces them.
std::optional<std::vector<std::string>> g_args;

std::string arguments_text() {
  std::vector<std::string> args;
  {
    std::lock_guard lock(g_args_mutex);
    args = g_args ? *g_args : qv::platform::program_arguments();
  }
  // Joined without quoting, so the text is for reading: {"a b", "c"} and {"a", "b c"} look the
  // same.
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

}  // namespace

std::string product_line() { return fmt::format("Tarnwick {} ({})", qv::kVersion, qv::build_id()); }

fs::path logs_dir() {
  if (auto data = data_dir()) return *data / "logs";
  // No data folder at all: a folder of this user's own, never one that other
  // users and checkouts share and could read or plant logs in.
  if (auto own = qv::platform::private_temp_folder("Tarnwick")) return *own / "logs";
  return fs::path("Tarnwick") / "logs";  // not even that: the working folder, where the user started us
}

std::string logs_dir_text() { return display(logs_dir()); }

std::string utc_stamp_of(int64_t unix_seconds) {
  // Division and remainder round toward zero, so a negative time would give negative hours; it
  // becomes the epoch instead.
  if (unix_seconds < 0) unix_seconds = 0;
  const int64_t days = unix_seconds / 86400, secs = unix_seconds % 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian, eras of 146,097 days).
  const int64_t z = days + 719468;
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections take out the leap days before dividing. In the example (146096 - 100 + 4 - 1)
  // / 365 gives 399, and doy becomes 365.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. Here mp is 11 and day is 365 - 337 + 1 = 29.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year begun the March before, hence the extra one: 399 +
  // 1600 + 1 gives 2000-02-29.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // Dots stand in the time because Windows allows no colon in a file name.
  return fmt::format("{:04}-{:02}-{:02} {:02}.{:02}.{:02}", year, month, day, secs / 3600, secs / 60 % 60, secs % 60);
}

std::string utc_file_stamp() {
  using namespace std::chrono;
  return utc_stamp_of(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

void set_task_log_arguments(std::vector<std::string> args) {
  std::lock_guard lock(g_args_mutex);
  g_args = std::move(args);
}

qv::Result<OpenedTaskLog> open_task_log(const fs::path& folder, TaskKind kind) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return qv::fail(qv::Error::os(ec.value()).context("creating {}", display(folder)));
  const std::string_view name = task_log_name(kind);
  fs::path path = folder / fmt::format("{}-{}.log", name, utc_file_stamp());
  // The header goes to a temporary of our own first and is flushed to the disk:
  // a log never shows under its name without its whole header.
  std::optional<qv::CreatedFile> file;
  // Only a name already taken is tried again, up to a hundred times; any other error ends the
  // attempt at once.
  for (int attempt = 0; !file; ++attempt) {
    auto made = qv::create_exclusive(qv::temporary_path(path));
    if (made) file = std::move(*made);
    else if (!qv::already_exists(made.error()) || attempt == 99)
      return qv::fail(std::move(made.error()).context("creating {}", display(path)));
  }
  // Takes the path first, since reset drops the object holding it, and closes the file before
  // removing it, because Windows can refuse to delete an open one. The result of the removal is
  // ignored, so the caller sees the first error.
  auto give_up = [&](qv::Error e, std::string_view step) {
    const fs::path temp = file->path();
    file.reset();
    fs::remove(temp, ec);
    return qv::fail(std::move(e).context("{} {}", step, display(path)));
  };
  auto exe = qv::platform::executable_path();
  // A working folder that cannot be read leaves ec set, and the header then shows an empty cwd
  // instead of failing the log.
  fs::path cwd = fs::current_path(ec);
  // The empty line at the end is part of the format: task_failure_excerpt takes what follows it as
  // the task's own output.
  const std::string header =
      fmt::format("{}\n{}: {} UTC\nos: {} {}\nexe: {}\ncwd: {}\nargs: {}\n\n", product_line(), task_title(kind),
                  utc_file_stamp(), kOsName, kArchName, exe ? display(*exe) : "", ec ? "" : display(cwd),
                  arguments_text());
  if (auto r = file->write_all({reinterpret_cast<const uint8_t*>(header.data()), header.size()}); !r)
    return give_up(std::move(r.error()), "writing");
  if (auto r = file->sync(); !r) return give_up(std::move(r.error()), "writing");
  // Published without replacing anything: two launchers never share one log.
  for (unsigned counter = 2;; ++counter) {
    auto moved = file->rename_no_replace(path);
    if (moved) break;
    if (!qv::already_exists(moved.error()) || counter > 10000)
      return give_up(qv::Error::os(moved.error().os_code()), "creating");
    // Taken (by an earlier task or another launcher): the next counter, with a fresh stamp.
    path = folder / fmt::format("{}-{} ({}).log", name, utc_file_stamp(), counter);
  }
  auto stream = file->release_to_stdio();
  if (!stream) return give_up(std::move(stream.error()), "writing");
  return OpenedTaskLog{path, *stream};
}

std::optional<TaskKind> task_log_kind(std::string_view file_name) {
  if (!file_name.ends_with(".log")) return std::nullopt;
  for (int k = 0; k < kTaskKindCount; ++k) {
    const std::string_view name = task_log_name(TaskKind(k));
    // The dash must follow the name directly, so a longer word with the same beginning does not
    // match. The size test comes first and keeps the index in range.
    if (file_name.size() > name.size() && file_name.starts_with(name) && file_name[name.size()] == '-')
      return TaskKind(k);
  }
  return std::nullopt;
}

std::optional<fs::path> newest_task_log_in(const fs::path& folder) {
  FolderListing listing(folder);
  std::optional<LogFile> newest, newest_check;
  while (auto log = next_log_file(listing)) {
    // The folder also holds logs of no task (the mod site's, the update's): never the one meant.
    const auto kind = task_log_kind(qv::utf8_lossy(log->path.filename().string()));
    if (!kind) continue;
    const bool check = *kind == TaskKind::Detect;
    // Folder checks compete only among themselves and are returned only when no other task left a
    // log, so a later check does not hide a build's log.
    std::optional<LogFile>& best = check ? newest_check : newest;
    // With equal times the one listed later wins.
    if (!best || log->time >= best->time) best = std::move(*log);
  }
  if (newest) return newest->path;
  if (newest_check) return newest_check->path;
  return std::nullopt;
}

std::optional<fs::path> list_task_logs() { return newest_task_log_in(logs_dir()); }

namespace {

// Whether the log's end records the task's failure; a cancel is none. Only
// the tail is read: the failure line is the task's last.
bool records_failure(const fs::path& log) {
  constexpr uint64_t kTail = 4096;
  auto file = qv::File::open(log);
  if (!file) return false;
  const uint64_t size = file->size();
  // A log shorter than the tail is read whole.
  const uint64_t from = size > kTail ? size - kTail : 0;
  qv::Bytes tail(size - from);
  if (!file->read_into(from, tail)) return false;
  const std::string_view text(reinterpret_cast<const char*>(tail.data()), tail.size());
  // The newline in the pattern ties the prefix to the start of a line, so the same words inside
  // other output do not count.
  const size_t at = text.rfind(fmt::format("\n{}", kTaskFailedPrefix));
  if (at == std::string_view::npos) return false;
  // Compared as a prefix, so both "failed: cancelled" and "failed: cancelled by the user" count as
  // cancels.
  return !text.substr(at + 1).starts_with(fmt::format("{}{}", kTaskFailedPrefix, kCancelledTaskText));
}

}  // namespace

size_t prune_task_logs(const fs::path& folder, fs::file_time_type now, const qv::platform::StopToken& stop) {
  struct Entry {
    fs::path path;
    fs::file_time_type written;
  };
  // One list per kind, so a task run often cannot push out the logs of another. Deleting starts
  // only after the listing has ended.
  std::vector<Entry> by_kind[kTaskKindCount];
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (stop.stop_requested()) return 0;
    std::error_code entry;
    if (!it->is_regular_file(entry)) continue;
    const auto kind = task_log_kind(qv::utf8_lossy(it->path().filename().string()));
    if (!kind) continue;
    const auto written = it->last_write_time(entry);
    // A file whose time cannot be read is left out, and so is kept.
    if (entry) continue;
    by_kind[size_t(*kind)].push_back({it->path(), written});
  }
  const auto failed_since = now - std::chrono::hours(24 * kFailedLogDays);
  size_t removed = 0;
  for (auto& logs : by_kind) {
    if (logs.size() <= kKeptLogsPerKind) continue;
    // Newest first, so everything from index kKeptLogsPerKind on is a candidate for deletion.
    std::sort(logs.begin(), logs.end(), [](const Entry& a, const Entry& b) { return a.written > b.written; });
    for (size_t i = kKeptLogsPerKind; i < logs.size(); ++i) {
      if (stop.stop_requested()) return removed;
      // Recent failures are kept beyond the limit. The age is tested first, so older logs are not
      // opened at all.
      if (logs[i].written >= failed_since && records_failure(logs[i].path)) continue;
      std::error_code gone;
      // remove gives false for a file that is already gone, so only real deletions are counted.
      if (fs::remove(logs[i].path, gone)) ++removed;
    }
  }
  return removed;
}

}  // namespace tarnwick

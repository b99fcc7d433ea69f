/*
 * Turns an unhandled failure into one report folder on disk and builds the diagnostic texts that
 * reports share. install_panic_hook keeps the earlier terminate handler and hands ready-made
 * strings to the fatal signal code; on_terminate later claims the report, writes it through
 * panic_notice and write_crash_report, marks it finished and ends the process. The claimed and
 * finished flags are process-wide and never reset here, so the terminate path and the signal path
 * leave a single report between them. The text builders leave out or replace with a short phrase
 * whatever they can't find or read.
 */
#include "tarnwick/diagnostics/crash.h"

#include <algorithm>
#include <charconv>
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
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/tasks/diagnose.h"
#include "tarnwick/tasks/task_log.h"
#include "tarnwick/toolchain/deps.h"
#include "tarnwick/toolchain/msvc_env.h"
#include "tarnwick/toolchain/path_override.h"
#include "tarnwick/toolchain/tool_run.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// A clock set before 1970 counts as 0; casting the negative count to unsigned would give an
// enormous number and a folder name that sorts last.
uint64_t unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : uint64_t(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Made here and only here, so two failures in one second never share a folder.
std::optional<fs::path> create_report_folder(const fs::path& crashes) {
  std::error_code ec;
  fs::create_directories(crashes, ec);
  const std::string name = fmt::format("crash-{}", unix_seconds());
  // Tries up to 99 names: if crash-1700000000 is taken, the next is "crash-1700000000 (2)".
  for (int n = 1; n < 100; ++n) {
    fs::path folder = crashes / (n == 1 ? name : fmt::format("{} ({})", name, n));
    // create_directory answers false with no error when the folder already exists, which means try
    // the next number. A real error, such as a full or read-only disk, would fail for the other
    // names too, so the loop gives up at once.
    if (fs::create_directory(folder, ec)) return folder;
    if (ec) return std::nullopt;
  }
  return std::nullopt;
}

std::atomic<bool> g_report_claimed{false};
// Set once the claimer has written its report or given up; until then a failure on another thread
// has a reason to wait.
std::atomic<bool> g_report_finished{false};
thread_local bool t_claimed_here = false;  // the abort after this thread's own report must not wait for it

// Keeps the newest kCrashReportsKept report folders (their names sort by time).
void prune_crash_reports(const fs::path& crashes) {
  std::error_code ec;
  std::vector<fs::path> reports;
  for (fs::directory_iterator it(crashes, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) reports.push_back(it->path());
  if (reports.size() <= kCrashReportsKept) return;
  std::sort(reports.begin(), reports.end());
  // The smallest names go first. With 22 folders and 20 kept, i + 20 < 22 holds for i = 0 and 1,
  // so two are removed. The sum avoids subtracting from an unsigned size.
  for (size_t i = 0; i + kCrashReportsKept < reports.size(); ++i) fs::remove_all(reports[i], ec);
}

}  // namespace

bool claim_crash_report() {
  // exchange sets the flag and returns its old value in one step, so of several threads failing
  // together exactly one sees false and wins.
  if (g_report_claimed.exchange(true)) return false;
  t_claimed_here = true;
  return true;
}

void finish_crash_report() { g_report_finished.store(true); }

bool crash_report_pending_elsewhere() {
  // False for the claiming thread itself: its own abort comes back through the signal handler, and
  // waiting there for itself would only run into the time limit.
  return g_report_claimed.load() && !t_claimed_here && !g_report_finished.load();
}

std::string crash_summary_head() {
  return fmt::format("Tarnwick crash report\n{}\nversion: {} ({})\nbuilt: {}\nprofile: {}\n", std::string(24, '='),
                     qv::kVersion, qv::build_id(), kBuildTarget, kBuildProfile);
}

// The order matters: the folder is made first, then the summary, then the copies, and old reports
// are pruned last so that the new one counts among those kept.
std::optional<fs::path> write_crash_report(const fs::path& data, std::string_view location, std::string_view message) {
  const auto folder = create_report_folder(data / "crashes");
  if (!folder) return std::nullopt;
  std::string summary = crash_summary_head();
  if (!location.empty()) summary += fmt::format("location: {}\n", location);
  summary += fmt::format("\n{}\n\nBefore it stopped:\n", message);
  const std::vector<std::string> recent = recent_activity();
  for (size_t i = 0; i < recent.size(); ++i) summary += (i ? "\n" : "") + recent[i];
  summary += '\n';
  // The summary is the one required part, and failing to write it means no report. The copies
  // below are best effort: a missing or unreadable settings or play file leaves the result
  // unchanged.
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

// ---------------------------------------------------------------- report texts

std::optional<uint32_t> newest_sdk_major(std::string_view listing) {
  std::optional<uint32_t> newest;
  for (std::string_view line : text_lines(listing)) {
    line = qv::trim_whitespace(line);
    std::string_view word = line.substr(0, line.find_first_of(" \t"));
    word = word.substr(0, word.find('.'));
    // from_chars takes no leading plus sign, so one is dropped first.
    if (word.starts_with('+')) word.remove_prefix(1);
    uint32_t major = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), major);
    // The whole piece before the dot must be digits that fit 32 bits; a line such as "8x.1" or a
    // line of prose is skipped rather than read as 8.
    if (word.empty() || ec != std::errc() || end != word.data() + word.size()) continue;
    newest = std::max(newest.value_or(0), major);
  }
  return newest;
}

std::string dotnet_sdk_text(const std::string& path, std::chrono::milliseconds limit) {
  // A tool that can't be run and a listing without a version both end up as "no .NET SDK", so
  // callers get a printable text either way.
  const auto listed = run_tool({"dotnet", "--list-sdks"}, {qv::platform::EnvEdit::set("PATH", path)}, limit);
  const auto major = listed ? newest_sdk_major(listed->out) : std::nullopt;
  return major ? fmt::format(".NET SDK {}", *major) : std::string("no .NET SDK");
}

namespace {

// What a report reads of a log at most: its end for the last lines, its start
// for the first error. A log of gigabytes costs no more than this.
constexpr uint64_t kLogTailBytes = 256 * 1024;
constexpr uint64_t kLogHeadBytes = 4 * 1024 * 1024;

// The lines of a UTF-8 text cut at either end: the piece of a line (or of a
// character) at the cut is dropped.
std::string_view whole_lines(std::string_view text, bool cut_before, bool cut_after) {
  if (cut_before) {
    const size_t nl = text.find('\n');
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  if (cut_after) {
    const size_t nl = text.rfind('\n');
    text = nl == std::string_view::npos ? std::string_view() : text.substr(0, nl + 1);
  }
  return text;
}

// The last `count` lines of a UTF-8 file, or none when it is not text. A
// link is never read: its target could be any file of the user's, and these
// texts go into reports meant for public issues.
std::optional<std::string> tail_lines(const fs::path& file, size_t count) {
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() != fs::file_type::regular) return std::nullopt;
  bool cut = false;
  auto read = qv::read_text_tail(file, kLogTailBytes, &cut);
  if (!read) return std::nullopt;
  // The partial line goes before the UTF-8 check; a character split at the cut would otherwise
  // make the whole log look like something other than text.
  const std::string_view text = whole_lines(*read, cut, false);
  if (!qv::utf8_valid(text)) return std::nullopt;
  const std::vector<std::string_view> lines = text_lines(text);
  // For 200 lines and a count of 60 this starts at index 140; a shorter file is taken from its
  // first line.
  const size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

// Each section is independent: without a readable log or a data folder its heading is left out
// too, and the rest still appears.
std::string append_build_tools_report() {
  std::string out = "\n== build tools ==\n";
  const auto vs = cached_vcvars();
  out += fmt::format("found: {}, {}\n",
                     vs ? fmt::format("Visual Studio tools {}", vs->second) : std::string("no Visual Studio C++ tools found"),
                     dotnet_sdk_text(tool_path_override()));
  const std::vector<std::string> missing = missing_build_dependencies();
  for (const std::string& name : missing) out += fmt::format("missing: {} (`{}`)\n", name, install_hint(name));
  if (missing.empty()) out += "all found\n";
  if (const auto log = newest_task_log()) {
    bool cut = false;
    const auto head = qv::read_text_head(*log, kLogHeadBytes, &cut);
    // The head starts at the beginning of the file, so just its last line can be partial, and only
    // when the read stopped at the limit.
    const std::string_view text = head ? whole_lines(*head, false, cut) : std::string_view();
    // Both reads must succeed and the head must be valid UTF-8 before either log section is
    // printed; the tail was checked in tail_lines.
    if (const auto tail = tail_lines(*log, 60); head && tail && qv::utf8_valid(text)) {
      out += fmt::format("\n== last log: {} ==\n{}\n", path_text(log->filename()), *tail);
      if (const auto excerpt = first_error_excerpt(text)) out += fmt::format("\n== first error in that log ==\n{}\n", *excerpt);
    }
  }
  if (const auto data = data_dir())
    if (const auto game = tail_lines(*data / "play" / "ravk.log", 120))
      out += fmt::format("\n== game log: ravk.log ==\n{}\n", *game);
  return out;
}

std::string report_header_text() {
  std::string out = fmt::format("Tarnwick {} ({}) on {}\n", qv::kVersion, qv::build_id(), kBuildTarget);
  if (const auto engine = locate_engine()) out += fmt::format("game files: {}\n", path_text(*engine));
  if (const auto data = data_dir()) out += fmt::format("play folder: {}\n", path_text(*data / "play"));
  out += "\nBefore now:\n";
  const std::vector<std::string> recent = recent_activity();
  for (size_t i = 0; i < recent.size(); ++i) out += (i ? "\n" : "") + recent[i];
  out += '\n';
  return out + append_build_tools_report();
}

std::vector<fs::path> list_crash_reports() {
  std::vector<fs::path> out;
  const auto data = data_dir();
  if (!data) return out;
  std::error_code ec;
  for (fs::directory_iterator it(*data / "crashes", ec), end; !ec && it != end; it.increment(ec)) {
    // Entries get an error code of their own, so one that can't be examined is skipped while the
    // loop's ec, which ends the listing, stays untouched.
    std::error_code entry;
    if (it->is_directory(entry)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<fs::path> newest_task_log() { return list_task_logs(); }

void panic_notice(std::string_view location, std::string_view message) {
  const auto data = data_dir();
  if (!data) return;
  // The notice names a folder, so it is printed only after the report has been written.
  if (auto report = write_crash_report(*data, location, message))
    fmt::print(stderr, "Tarnwick stopped unexpectedly. A report is in {}\n", qv::utf8_lossy(report->string()));
}

namespace {

// The handler to run after ours, or null when there was none.
std::terminate_handler g_previous = nullptr;

void on_terminate() {
  std::string message = "the program ended without a reason";
  // Null when std::terminate was called with no exception in flight; the default message then
  // stands.
  if (auto e = std::current_exception()) {
    try {
      // Rethrowing is the way to learn the type behind an exception_ptr; both catch clauses
      // together let nothing escape from the terminate handler.
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      message = fmt::format("unhandled exception: {}", x.what());
    } catch (...) {
      message = "unhandled exception of an unknown type";
    }
  }
  // C++ gives no source position here: the summary leaves the location lines out.
  if (claim_crash_report()) {
    panic_notice("", message);
    // Called even when no report could be written, since a failing thread elsewhere may be waiting
    // for this flag.
    finish_crash_report();
  }
  // The previous handler normally ends the process itself. The abort covers its absence or its
  // return, as a terminate handler must not return. On POSIX the SIGABRT then reaches the signal
  // handler, which finds the claim taken and writes no second report.
  if (g_previous) g_previous();
  std::abort();
}

}  // namespace

void install_panic_hook() {
  std::terminate_handler previous = std::set_terminate(on_terminate);
  // On a repeated call the handler found is our own. Storing it would make on_terminate call
  // itself without end, so the first stored one is kept.
  if (previous != on_terminate) g_previous = previous;
  // The paths and the summary head are built now because a signal handler can't safely allocate or
  // format them. Without a data folder there is nowhere to write, and no signal handlers are
  // installed.
  if (const auto data = data_dir())
    install_fatal_signal_handlers({path_text(*data / "crashes"), path_text(*data), crash_summary_head()});
}

}  // namespace tarnwick

/*
 * Turns build and task logs into a short explanation of what went wrong. Text is cut into line
 * views over the caller's buffer, substring tables judge them, and the excerpts are copied into
 * new strings that do not depend on that buffer. verify_log chooses and reads a log, prints what
 * verify_log_report makes of it, and then takes its exit code from the same two excerpt functions
 * the report used. An error line wins over the task's own failure line, which is looked for only
 * when the first is absent.
 */
#include "tarnwick/tasks/diagnose.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "qv-core/format.h"
#include "qv-core/utf8.h"
#include "tarnwick/tasks/task_log.h"

namespace tarnwick {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return contains(text, p); });
}

// Uses where the trimmed view lies inside s, so leading space survives: "  ab  " trims to "ab" at
// offset 2, and 2 + 2 keeps "  ab". An all-blank line returns early, before any pointer arithmetic
// on an empty view.
std::string_view trim_end(std::string_view s) {
  const std::string_view t = qv::trim_whitespace(s);
  if (t.empty()) return {};
  return s.substr(0, static_cast<size_t>(t.data() - s.data()) + t.size());
}

std::string_view trim_start(std::string_view s) {
  const std::string_view t = qv::trim_whitespace(s);
  if (t.empty()) return {};
  return s.substr(static_cast<size_t>(t.data() - s.data()));
}

// Lines end at "\n" (a "\r" before it is not part of the line); a last piece
// without "\n" is a line when it is not empty.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Entries must be lower case: is_error_line lowers the line before comparing.
constexpr std::array<std::string_view, 6> kErrorParts = {
    "cmake error", "error:", ": error", "fatal error", "is not recognized as an internal or external command",
    "is not recognized as the name of a cmdlet"};
constexpr std::array<std::string_view, 3> kHalfFetched = {"_deps", "imgui_checked.cmake",
                                                         "failure patch no longer matches pinned source"};
// Lower case as well, because the whole text is lowered before this search; kHalfFetched and
// kForeignCache are matched with their exact case.
constexpr std::array<std::string_view, 6> kUnusableCache = {
    "cmakecache.txt",          "cache was made by another compiler", "cmake generate step failed",
    "build files cannot be regenerated", "still dirty after",    "manifest 'build.ninja'"};
constexpr std::array<std::string_view, 5> kForeignCache = {"CMakeCache.txt", "does not match the generator used previously",
                                                          "CMAKE_CXX_COMPILER", "CMAKE_C_COMPILER", "is not a full path"};

// Pairs a test over the whole log with the advice to print. The tests are independent, so one log
// can list both repairs.
struct Repair {
  bool (*matches)(std::string_view);
  std::string_view text;
};
constexpr std::array<Repair, 2> kRepairs = {{
    {is_half_fetched_dependency, "a fetched graphics dependency is half written; the launcher clears _deps and fetches again"},
    {is_foreign_cmake_cache,
     "the build folder holds a CMake cache from another toolchain; the launcher clears it and configures again"},
}};

}  // namespace

bool is_error_line(std::string_view line) {
  const std::string_view t = qv::trim_whitespace(line);
  // Comes before the word search, so "-- check for error: none" is no error although it holds
  // "error:".
  if (t.starts_with("--")) return false;
  const std::string lower = qv::ascii_lowercase(t);
  return lower.starts_with("error") || contains_any(lower, kErrorParts);
}

std::optional<std::string> first_error_excerpt(std::string_view text) {
  const auto lines = split_lines(text);
  auto first = std::find_if(lines.begin(), lines.end(), is_error_line);
  if (first == lines.end()) return std::nullopt;
  std::string out(qv::trim_whitespace(*first));
  // The distance from the first line is what counts, so blank lines use up the six: with two
  // blanks among them at most four lines are added.
  for (auto it = first + 1; it != lines.end() && it - first <= 6; ++it) {
    // Trimmed at the start only for the tests, so an indented "--" line ends the excerpt too; the
    // line itself is added with its indentation.
    const std::string_view rest = trim_start(*it);
    if (rest.starts_with("--")) break;
    if (rest.empty()) continue;
    out += '\n';
    out += trim_end(*it);
  }
  return out;
}

std::optional<std::string> task_failure_excerpt(std::string_view text) {
  const auto lines = split_lines(text);
  // The header ends at its empty line; what a task wrote follows it.
  auto body = std::find_if(lines.begin(), lines.end(), [](std::string_view l) { return l.empty(); });
  // A text without an empty line has no header to skip, so all of it is searched.
  body = body == lines.end() ? lines.begin() : body + 1;
  // Searching backwards finds the last failure line. The prefix must stand at the very start of
  // the line; an indented one does not count.
  auto failed = std::find_if(std::make_reverse_iterator(lines.end()), std::make_reverse_iterator(body),
                             [](std::string_view l) { return l.starts_with(kTaskFailedPrefix); });
  if (failed == std::make_reverse_iterator(body)) return std::nullopt;
  // base() of a reverse iterator is one past the element it refers to, hence the step back.
  const auto at = failed.base() - 1;
  std::vector<std::string_view> before;
  // Walks back from the failure line and collects the nearest lines first. Blank lines are not
  // counted here, and stopping at body keeps the header out.
  for (auto it = at; it != body && before.size() < kLinesBeforeFailure;) {
    --it;
    if (!qv::trim_whitespace(*it).empty()) before.push_back(trim_end(*it));
  }
  std::string out;
  // Reversed again, so the excerpt reads in log order.
  for (auto it = before.rbegin(); it != before.rend(); ++it) {
    out += *it;
    out += '\n';
  }
  out += qv::trim_whitespace(*at);
  return out;
}

bool is_half_fetched_dependency(std::string_view text) { return contains_any(text, kHalfFetched); }
bool is_unusable_cmake_cache(std::string_view text) { return contains_any(qv::ascii_lowercase(text), kUnusableCache); }
bool is_foreign_cmake_cache(std::string_view text) { return contains_any(text, kForeignCache); }

std::string verify_log_report(std::string_view text) {
  const auto lines = split_lines(text);
  std::string out = fmt::format("{} lines\n", lines.size());
  if (auto excerpt = first_error_excerpt(text))
    out += fmt::format("\nfirst error:\n{}\n", *excerpt);
  else if (auto failure = task_failure_excerpt(text))
    out += fmt::format("\nthe task failed:\n{}\n", *failure);
  else
    out += "\nno error line in this log: either it finished, or the step was stopped before it printed anything\n";
  auto last = std::find_if(lines.rbegin(), lines.rend(),
                           [](std::string_view l) { return !qv::trim_whitespace(l).empty(); });
  if (last != lines.rend()) out += fmt::format("\nlast line: {}\n", qv::trim_whitespace(*last));
  std::string repairs;
  for (const auto& r : kRepairs)
    if (r.matches(text)) repairs += fmt::format("- {}\n", r.text);
  out += repairs.empty() ? "\nno automatic repair matches this log\n" : "\nrepair:\n" + repairs;
  return out;
}

// The game is built only on Windows, so elsewhere the pipeline is what leaves
// a log. The folder named is the one this copy writes its logs to: a portable
// copy keeps them beside itself.
#if defined(_WIN32)
constexpr std::string_view kNoLogHint = "no log file: name one, or build the game once so a log exists in {}\n";
#else
constexpr std::string_view kNoLogHint = "no log file: name one, or run the pipeline once so a log exists in {}\n";
#endif

int verify_log(const std::optional<std::filesystem::path>& path) {
  const auto chosen = path ? path : list_task_logs();
  if (!chosen) {
    // The hint is parsed at run time, so each platform's text may hold just the one placeholder;
    // one without an argument would throw here.
    std::fputs(fmt::format(fmt::runtime(kNoLogHint), logs_dir_text()).c_str(), stderr);
    return 2;
  }
  auto bytes = qv::read_file(*chosen);
  if (!bytes) {
    std::fputs(fmt::format("{}: {}\n", chosen->string(), bytes.error().message()).c_str(), stderr);
    return 2;
  }
  const std::string text =
      qv::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  std::fputs(fmt::format("log: {}\n", chosen->string()).c_str(), stdout);
  std::fputs(verify_log_report(text).c_str(), stdout);
  std::fflush(stdout);
  // The || binds before the ?:, so either kind of failure gives 0. That code means the log
  // explains a failure, not that the task went well.
  return first_error_excerpt(text) || task_failure_excerpt(text) ? 0 : 3;
}

}  // namespace tarnwick

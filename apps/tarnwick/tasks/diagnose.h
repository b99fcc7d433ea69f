#pragma once
// Build-log diagnosis: the line that matters in a long build output, and the
// failures the launcher knows how to repair.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// An error line of a compiler, CMake or the shell; CMake's "--" status lines never are.
bool is_error_line(std::string_view line);
// The first error line, trimmed, and up to six lines after it (blank ones
// skipped but counted; a "--" line ends it).
std::optional<std::string> first_error_excerpt(std::string_view text);

// How a task log records the task's own failure (a cancel included).
inline constexpr std::string_view kTaskFailedPrefix = "failed: ";
inline constexpr size_t kLinesBeforeFailure = 6;
// A task log's last "failed: " line after its header, trimmed, after the
// non-blank lines before it (at most kLinesBeforeFailure, the header's never).
std::optional<std::string> task_failure_excerpt(std::string_view text);

bool is_half_fetched_dependency(std::string_view text);
bool is_unusable_cmake_cache(std::string_view text);
bool is_foreign_cmake_cache(std::string_view text);

// The --verify-log report of a task log (the newest one when none is named),
// printed to standard output; gives the exit code: 0 with an error line or
// the task's own failure line, 3 without, 2 when no log could be found or read.
int verify_log(const std::optional<std::filesystem::path>& path);
// The report's text, as verify_log prints it after the "log: {}" line.
std::string verify_log_report(std::string_view text);

}  // namespace tarnwick

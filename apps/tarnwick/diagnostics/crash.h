#pragma once
// Crash reports: what an unexpected failure leaves behind (the location, the
// message, the last activity lines and a copy of the settings) and the hook
// that writes one before the process ends.

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarnwick {

// Reports kept in {data}/crashes; older ones are removed as new ones arrive.
inline constexpr size_t kCrashReportsKept = 20;

// Writes {data}/crashes/crash-{seconds}/summary.txt with copies of the first
// MiB of config.json and of play/controls.ini, ravk.ini and hrtm.log beside
// it; a second failure in the same second gets "crash-{seconds} (2)". None
// when it cannot be written.
std::optional<std::filesystem::path> write_crash_report(const std::filesystem::path& data, std::string_view location,
                                                        std::string_view message);

// The summary's first lines: title, underline, version, built and profile.
std::string crash_summary_head();

// Writes the report and, when that worked, prints "Tarnwick stopped
// unexpectedly. A report is in {}" on standard error.
void panic_notice(std::string_view location, std::string_view message);

// Installs the hook for an unhandled failure on any thread (an exception
// nobody caught, or a call to std::terminate): the report and notice first,
// then the hook that was there before. On POSIX a fatal signal (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT) leaves the same report; one failure
// leaves one report.
void install_panic_hook();

}  // namespace tarnwick

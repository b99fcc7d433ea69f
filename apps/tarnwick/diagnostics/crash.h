#pragma once
// Crash reports: what an unexpected failure leaves behind (the location, the
// message, the last activity lines and a copy of the settings) and the hook
// that writes one before the process ends.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// The system and processor family this launcher was built for and its build
// configuration, as the compiler saw them: crash reports, report.txt and
// About print these and nothing else.
#if defined(_WIN32) && (defined(__x86_64__) || defined(_M_X64))
inline constexpr std::string_view kBuildTarget = "windows x86_64";
#elif defined(_WIN32) && (defined(__aarch64__) || defined(_M_ARM64))
inline constexpr std::string_view kBuildTarget = "windows aarch64";
#elif defined(__x86_64__)
inline constexpr std::string_view kBuildTarget = "linux x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kBuildTarget = "linux aarch64";
#else
inline constexpr std::string_view kBuildTarget = "linux";
#endif
#ifdef NDEBUG
inline constexpr std::string_view kBuildProfile = "release";
#else
inline constexpr std::string_view kBuildProfile = "debug";
#endif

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

// --- the texts reports share

// "Tarnwick {version} ({revision}) on {os} x86_64", the engine and play
// folders, the recent activity under "Before now:", then the build tools.
std::string report_header_text();
// "\n== build tools ==\n" with Visual Studio, the newest .NET SDK and the
// missing build requirements, then the tail of the newest task log (with its
// first error) and of the game's ravk.log.
std::string append_build_tools_report();
// ".NET SDK {major}" of the newest SDK `dotnet --list-sdks` lists with PATH
// set to `path`, or "no .NET SDK"; a dotnet that has not answered within
// `limit` is stopped and counts as none.
inline constexpr std::chrono::milliseconds kDotnetLimit = std::chrono::seconds(10);
std::string dotnet_sdk_text(const std::string& path, std::chrono::milliseconds limit = kDotnetLimit);
// The largest major version among the first words of the listing's lines.
std::optional<uint32_t> newest_sdk_major(std::string_view listing);
// Every folder in {data}/crashes, newest (greatest path) first.
std::vector<std::filesystem::path> list_crash_reports();
// The task log ("*.log", the extension in lower case) written last; on a tie
// the one listed later.
std::optional<std::filesystem::path> newest_task_log();

// Installs the hook for an unhandled failure on any thread (an exception
// nobody caught, or a call to std::terminate): the report and notice first,
// then the hook that was there before. On POSIX a fatal signal (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT) leaves the same report; one failure
// leaves one report.
void install_panic_hook();

}  // namespace tarnwick

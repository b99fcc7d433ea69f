#pragma once
// The report bundle: one zip of the launcher's state for a problem report
// (report.txt, the settings, the newest task logs, the play folder's logs and
// notes, the newest crash reports and the environment header), and the two
// texts the Troubleshooter shows and sends with it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qv-boot/run/run.h"
#include "qv-core/error.h"
#include "qv-lift/coverage.h"
#include "tarnwick/tasks/outputs.h"
#include "tarnwick/settings/settings.h"
#include "tarnwick/tasks/activity.h"

typedef struct zip zip_t;

namespace tarnwick {

struct LauncherApp;

// Each copy into the bundle keeps at most this much of its source's end.
inline constexpr uint64_t kBundleCopyLimit = 8ull << 20;
inline constexpr std::string_view kBundleCutMarker =
    "[report: this log was longer than 8 MiB; only its end is included]\n";
inline constexpr size_t kBundleTaskLogs = 12;
inline constexpr size_t kBundleCrashReports = 3;

// What report.txt reads of the application, borrowed for the call.
struct ReportFacts {
  const Config* config = nullptr;
  std::span<const ActivityEntry> activity;  // oldest first
  std::span<const GameCheck> checks;
  const qv::boot::RunReport* boot_report = nullptr;  // none without a boot test this session
  uint64_t boot_ms = 0;
  const qv::lift::LiftReport* lift_report = nullptr;
};
ReportFacts report_facts(const LauncherApp& app);

// "Ok", "Info", "Warn" or "Error", as reports write a check's status.
std::string_view check_status_word(CheckStatus status);

// report.txt for `note` at `now`.
std::string report_text(const ReportFacts& facts, std::string_view note, std::chrono::system_clock::time_point now);

// Builds {data}/reports/tarnwick-report-{ms}/, zips it beside itself as
// tarnwick-report-{ms}.zip and removes the folder. Gives the zip, or the
// folder when zipping failed (the zip is then deleted).
qv::Result<std::filesystem::path> create_report(const ReportFacts& facts, std::string_view note,
                                                std::chrono::system_clock::time_point now);
// The same on the application's state at the clock's time (the Troubleshooter's button).
qv::Result<std::filesystem::path> create_report(const LauncherApp& app, std::string_view note);

// "{path} ({size}), attach this file to the issue" for a .zip, else
// "{path} (folder; zip it before attaching)".
std::string report_location_text(const std::filesystem::path& path);
// The size part: whole MB below 1 GiB, GB with one decimal from there.
std::string report_size_text(uint64_t bytes);

// Every UTF-8 byte but ASCII letters, digits and "-._~" as "%XX".
std::string percent_encode(std::string_view text);

// Copies one file into the bundle: whole up to 8 MiB, else the marker line and
// its last 8 MiB. A link, or anything but a regular file, is not copied: the
// line naming it for report.txt comes back instead. Silent on other failures.
std::optional<std::string> copy_into_bundle(const std::filesystem::path& source, const std::filesystem::path& destination);

// Writes `folder`'s tree into a new zip at `zip_path`, every entry under
// "{prefix}/". Errors "creating {}: {}", "writing {}: {}", "finishing {}: {}".
qv::Result<void> write_report_zip(const std::filesystem::path& folder, const std::filesystem::path& zip_path,
                                  std::string_view prefix);
// Adds `folder`'s entries depth first in listing order: folders 040755,
// files 0100644 deflated at level 6, all dated 1980-01-01 00:00:00.
qv::Result<void> zip_folder(zip_t* writer, const std::filesystem::path& folder, std::string_view prefix);

}  // namespace tarnwick

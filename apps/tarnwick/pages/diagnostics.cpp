#include "tarnwick/pages/diagnostics.h"

#include "tarnwick/diagnostics/report.h"
#include "tarnwick/pages/placeholder.h"

namespace tarnwick {

// The bundle's inputs live in the application object, which the core library
// does not see; the shell's pages hand them over from here.
ReportFacts report_facts(const LauncherApp& app) {
  ReportFacts facts;
  facts.config = &app.config;
  facts.activity = app.activity;
  facts.checks = app.game_report.checks;
  facts.boot_report = app.boot_report ? &*app.boot_report : nullptr;
  facts.boot_ms = app.last_run_ms;
  if (app.pipeline_report && app.pipeline_report->lift_report) facts.lift_report = &*app.pipeline_report->lift_report;
  return facts;
}

qv::Result<std::filesystem::path> create_report(const LauncherApp& app, std::string_view note) {
  return create_report(report_facts(app), note, std::chrono::system_clock::now());
}

// Not in this build yet: the placeholder says so and draws nothing else.
void diagnostics_page(LauncherApp&, const Palette& p) { not_available_page(p, Page::Diagnostics); }

}  // namespace tarnwick

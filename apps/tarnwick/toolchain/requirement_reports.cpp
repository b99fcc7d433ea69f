#include "tarnwick/toolchain/requirement_reports.h"

#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tarnwick/tasks/runner.h"
#include "tarnwick/toolchain/build_tools.h"
#include "tarnwick/toolchain/deps.h"
#include "tarnwick/toolchain/carried_tools.h"
#include "tarnwick/toolchain/probe.h"
#include "tarnwick/toolchain/requirements.h"
#include "tarnwick/toolchain/scan.h"
#include "tarnwick/toolchain/tool_run.h"

namespace tarnwick {

int check_toolchain_cli(std::string& out) {
  const auto checks = check_dependencies();
  const auto carried = tools_bin_dir();
  out += "requirements:\n";
  for (const auto& c : checks)
    out += fmt::format("  {:<30} {:<11} {:<8} {}\n", c.row().name, dependency_status_word(c, carried),
                       c.needed ? "required" : "optional", dependency_status_detail(c, carried));
  const auto problems = needed_problems(checks);
  for (const auto* p : problems) {
    const auto& row = p->row();
    out += fmt::format("\nmissing: {} (needs {})\n  detection: {}\n  install: {}\n", row.name,
                       row.min_version_text.value_or("any version"), dependency_status_detail(*p, carried),
                       row.install ? row.install->text : row.needed_for);
  }

  const auto scan = scan_build_tools();
  for (const auto& [name, value] : inherited_build_env())
    out += fmt::format("ignoring the inherited {}={}\n", name, value);
  if (!problems.empty()) return 1;
  if (!scan.problems.empty()) {
    for (const auto& p : scan.problems) out += fmt::format("\nproblem: {}\n", p);
    return 1;
  }

  const auto& toolchain = cached_toolchain();
  if (!toolchain) {
    out += fmt::format("\nproblem: {}\n", toolchain.error().text());
    return 1;
  }
  out += fmt::format("\ntoolchain: {}\n", toolchain_summary(*toolchain));
  out += fmt::format("fingerprint: {}\n", toolchain_fingerprint(*toolchain));

  std::error_code ec;
  const auto folder = std::filesystem::temp_directory_path(ec) / "tarnwick-toolchain-probe";
  if (auto probed = probe_toolchain(toolchain->clang_cl, toolchain->env, folder); !probed) {
    out += fmt::format("\nproblem: {}\n", probed.error().text());
    return 2;
  }
  out += "\nthe toolchain compiled and linked its test file with its own headers, libraries and SDK; the build can "
         "start\n";
  return 0;
}

std::string requirements_markdown() {
  std::string text = "| Dependency | Needed for | Version | Missing it |\n| --- | --- | --- | --- |\n";
  for (const auto& row : requirements()) {
    std::vector<std::string_view> stages;
    for (auto s : row.stages) stages.push_back(stage_label(s));
    std::string needed = fmt::format("{}", fmt::join(stages, ", "));
    if (row.level == RequirementLevel::Conditional) needed += " (only without the bundled translator)";
    if (row.level == RequirementLevel::Optional) needed += " (optional)";
    const std::string missing = row.install ? fmt::format("`{}`", row.install->text) : std::string(row.needed_for);
    text += fmt::format("| {} | {} | {} | {} |\n", row.name, needed, row.min_version_text.value_or("any"), missing);
  }
  return text;
}

}  // namespace tarnwick

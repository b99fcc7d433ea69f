/*
 * Turns the names of missing build tools into install lines, writes them into a batch script and
 * opens that script in a console window. install_missing_tools is the whole path: it gathers the
 * names, stops with an explaining error when this system has no installer or winget is not found,
 * then gives the lines to start_install_script, which writes the file and passes it to
 * run_install_script. A script path in the result means that the window was started, not that a
 * tool was installed. The only state kept here is the override behind installs_build_tools.
 */
#include "tarnwick/toolchain/install_tools.h"

#include <algorithm>
#include <atomic>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qv-core/files.h"
#include "qv-platform/process.h"
#include "qv-platform/program_names.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/toolchain/deps.h"
#include "tarnwick/toolchain/path_override.h"
#include "tarnwick/toolchain/requirements.h"
#include "tarnwick/toolchain/tool_run.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoWinget =
    "winget is not available on this PC, so the installer cannot be started. Install App Installer from the "
    "Microsoft Store, or follow the install lines in docs/TROUBLESHOOTING.md.";

}  // namespace

namespace {
// 0 and 1 are a forced false and true; a negative value leaves kInstallsBuildTools in force.
std::atomic<int> g_installs_override{-1};  // -1: none
}  // namespace

bool installs_build_tools() {
  // Loaded once, so that both tests below see the same value even if another thread stores a new
  // one in between.
  const int v = g_installs_override.load();
  return v < 0 ? kInstallsBuildTools : v == 1;
}

void set_installs_build_tools(std::optional<bool> value) { g_installs_override.store(value ? int(*value) : -1); }

std::string no_installer_text(std::span<const std::string> names) {
  return fmt::format(
      "Installing build tools needs Windows' package manager; on this system install {} with your package manager",
      names.empty() ? std::string("them") : fmt::format("{}", fmt::join(names, ", ")));
}

std::string no_installer_text(std::string_view name) {
  const std::string names[] = {std::string(name)};
  return no_installer_text(names);
}

bool winget_available() { return winget_available(tool_path_override()); }

bool winget_available(std::string_view path_text) {
  // Empty and relative pieces are skipped: each would make the working folder's winget count.
  const auto winget = qv::platform::system_tool_name("winget.exe");
  // Only the presence of the file is tested; winget itself is not run.
  for (const auto& folder : qv::platform::search_path_folders(path_text))
    if (is_existing_file(folder / winget)) return true;
  return false;
}

std::optional<std::string> install_line(const InstallHint& hint) {
  switch (hint.kind) {
    case InstallHintKind::Winget: {
      std::string line(hint.text);
      // The first flag stands for both: a line that already has it is left as written, so that no
      // flag appears twice. Without the flags winget can stop and ask in the window.
      if (line.find("--accept-package-agreements") == std::string::npos)
        line += " --accept-package-agreements --accept-source-agreements";
      return line;
    }
    case InstallHintKind::Pip: return std::string(hint.text);
    case InstallHintKind::Manual: return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> install_lines_for(std::span<const std::string> names) {
  std::vector<std::string> lines;
  for (const auto& name : names) {
    const auto rows = requirements();
    const auto row = std::ranges::find(rows, std::string_view(name), &Requirement::name);
    // A name without a row, or a row without an install hint, is passed over without an error, so
    // the result can be shorter than `names`, or empty.
    if (row == rows.end() || !row->install) continue;
    auto line = install_line(*row->install);
    if (!line) continue;
    // Compared after the flags were added, as the finished line is what would run twice.
    if (std::ranges::find(lines, *line) == lines.end()) lines.push_back(std::move(*line));
  }
  return lines;
}

qv::Result<fs::path> install_missing_tools() {
  const auto names = missing_build_dependencies();
  // The system is tested before winget: where nothing can be installed, the user should read which
  // tools to get, not that winget is absent.
  if (!installs_build_tools()) return qv::fail("{}", no_installer_text(names));
  if (!winget_available()) return qv::fail("{}", kNoWinget);
  return start_install_script(install_lines_for(names));
}

// Four opening lines, four for each install line and two closing ones: two install lines make 4 +
// 8 + 2 = 14 lines.
std::string build_tools_script_text(std::span<const std::string> lines) {
  std::string text;
  const auto add = [&](std::string_view line) {
    text += line;
    text += "\r\n";
  };
  add("@echo off");
  add("title Tarnwick: build tools");
  add("echo Installing what Tarnwick needs. Accept the administrator prompt when Windows shows it.");
  add("echo.");
  for (const auto& line : lines) {
    add(fmt::format("echo === {} ===", line));
    add(line);
    // "errorlevel 1" holds for an exit code of 1 or more. The failure is only shown, and the
    // script goes on with the next tool.
    add("if errorlevel 1 echo That one did not finish.");
    add("echo.");
  }
  add("echo Done. Close this window, then press Check again on Requirements.");
  // Keeps the window open until a key is pressed, so that the installers' messages can be read.
  add("pause");
  return text;
}

qv::Result<fs::path> start_install_script(std::span<const std::string> lines) {
  // Nothing to install is a success: no file is written and no window opens, and callers can tell
  // this only by the empty path.
  if (lines.empty()) return fs::path();
  const auto data = data_dir();
  if (!data) return qv::fail("APPDATA is not set");
  const fs::path work = *data / "work";
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) return qv::fail("creating {}: {}", path_text(work), ec.message());
  const fs::path script = work / "install-build-tools.cmd";
  // The name is fixed, so each start replaces the script of the one before.
  if (auto written = qv::write_file_atomic(script, build_tools_script_text(lines)); !written)
    return qv::fail("writing {}: {}", path_text(script), written.error().message());
  // The script stays on disk afterwards: cmd reads a batch file while it runs it, so it must not
  // be removed here.
  QV_TRY(run_install_script(script));
  return script;
}

qv::Result<void> run_install_script(const fs::path& script) {
  const std::string shown = path_text(script);
  // cmd expands %NAME% even inside quotes; no quoting keeps such a path whole.
  if (shown.find('%') != std::string::npos)
    return qv::fail("the install script {} cannot be started: its path holds %", shown);
#if defined(_WIN32)
  // The platform runs a batch file through cmd /d /s /c with its path in quotes, in a window of its own.
  std::vector<std::string> argv{shown};
#else
  std::vector<std::string> argv{qv::platform::system_tool_name("cmd"), "/D", "/C", shown};
#endif
  if (auto started = qv::platform::start_in_new_console(argv); !started)
    return qv::fail("starting the installer: {}", started.error().message());
  return {};
}

}  // namespace tarnwick

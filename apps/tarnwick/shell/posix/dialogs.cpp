#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "qv-platform/open_folder.h"
#include "qv-platform/process.h"
#include "tarnwick/gui/window.h"
#include "tarnwick/app/services.h"
#include "tarnwick/tasks/activity.h"

namespace tarnwick {

namespace {

// zenity by argv, waited for: the frame that asked waits, as a native dialog
// would, while the window shows that it waits (a dark screen with a line
// that says so) rather than a stale picture the dialog tears. Exit 1 is the
// dialog closed without a choice; the path is the output without its final
// line break.
std::optional<std::filesystem::path> run_zenity(std::vector<std::string> argv) {
  qv::platform::ProcessOptions options;
  options.argv = std::move(argv);
  options.output = qv::platform::OutputMode::Capture;
  constexpr std::string_view kWaiting = "Waiting for the file dialog\u2026";
  gui::show_waiting(kWaiting);
  auto started = qv::platform::Process::start(std::move(options));
  if (!started) {
    gui::end_waiting();
    // No dialog at all is no answer the player can see: say what would give one.
    post_game_notice("Choosing a file or folder needs zenity, which is not installed here (the zenity package "
                     "provides it)",
                     false);
    return std::nullopt;
  }
  qv::platform::Completed done;
  std::optional<qv::platform::ExitStatus> status;
  while (!(status = started->wait_for(std::chrono::milliseconds(100)))) {
    std::ranges::move(started->take_lines(), std::back_inserter(done.lines));
    gui::show_waiting(kWaiting);
  }
  std::ranges::move(started->take_lines(), std::back_inserter(done.lines));
  gui::end_waiting();
  if (!status->success()) return std::nullopt;
  std::string text = done.text(qv::platform::Stream::Stdout);
  if (text.empty()) return std::nullopt;
  return std::filesystem::path(std::move(text));
}

}  // namespace

std::optional<std::filesystem::path> system_choose_file(std::string_view filter_name,
                                                        std::span<const std::string_view> extensions,
                                                        std::string_view title, const std::filesystem::path& start) {
  std::string patterns;
  for (std::string_view ext : extensions) patterns += fmt::format("{}*.{}", patterns.empty() ? "" : " ", ext);
  std::vector<std::string> argv = {"zenity", "--file-selection",
                                   fmt::format("--file-filter={} | {}", filter_name, patterns)};
  if (!title.empty()) argv.push_back(fmt::format("--title={}", title));
  if (!start.empty()) argv.push_back(fmt::format("--filename={}", start.string()));
  return run_zenity(std::move(argv));
}

std::optional<std::filesystem::path> system_choose_folder(std::string_view title) {
  std::vector<std::string> argv = {"zenity", "--file-selection", "--directory"};
  if (!title.empty()) argv.push_back(fmt::format("--title={}", title));
  return run_zenity(std::move(argv));
}

std::optional<std::filesystem::path> system_choose_save_file(std::string_view title, std::string_view proposed_name) {
  std::vector<std::string> argv = {"zenity", "--file-selection", "--save", "--confirm-overwrite"};
  if (!title.empty()) argv.push_back(fmt::format("--title={}", title));
  if (!proposed_name.empty()) argv.push_back(fmt::format("--filename={}", proposed_name));
  return run_zenity(std::move(argv));
}

void system_open_url(std::string_view url) {
  // Not waited for; the page has nothing to say when no browser starts.
  qv::platform::ProcessOptions options;
  options.argv = {"xdg-open", std::string(url)};
  options.output = qv::platform::OutputMode::Inherit;
  options.outlives_launcher = true;  // it may become the browser itself
  if (auto started = qv::platform::Process::start(std::move(options))) started->release();
}

}  // namespace tarnwick

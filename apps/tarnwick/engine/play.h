#pragma once
// Play: the one operation behind every Play control. On the UI thread, in
// one pass: hand over to the repair task when packed files wait, check the
// engine, the build, the packed-file reader and the code patches, put the
// runtime DLL, the icon and the settings files in place, start ravk.exe in
// the play folder with its launch environment, and hand it to a watcher.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qv-platform/process.h"
#include "tarnwick/engine/game_watch.h"
#include "tarnwick/settings/page.h"
#include "tarnwick/settings/settings.h"
#include "tarnwick/tasks/tasks.h"

namespace tarnwick {

// What Play needs of the application object.
struct PlayHost {
  std::vector<TaskSlot>& tasks;
  const Config& config;
  bool& play_after_repair;
  std::optional<std::filesystem::path>& repair_package_path;
  std::function<void(std::string, Tone)> toast;
  std::function<void(TaskKind)> start_task;
  WatchTiming watch{};
  qv::platform::StopToken watch_stop{};  // the game watch's owner's: the watch ends with the launcher
};

void play_game(PlayHost& host);

// The launch environment on top of the launcher's own.
std::vector<qv::platform::EnvEdit> game_environment(const std::filesystem::path& engine, bool re_shade);

// The running game of the located engine's build, or none (also without an engine).
std::optional<uint32_t> find_game_process();

}  // namespace tarnwick

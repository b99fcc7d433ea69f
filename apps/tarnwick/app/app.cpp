#include "tarnwick/app/app.h"

#include "tarnwick/diagnostics/frame_stats.h"

#include <algorithm>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/format.h"
#include "qv-core/utf8.h"
#include "qv-core/version.h"
#include "qv-platform/thread.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/engine/icon_stamp.h"
#include "tarnwick/engine/play.h"
#include "tarnwick/engine/version_stamps.h"
#include "tarnwick/app/checklist.h"
#include "tarnwick/settings/settings_file.h"
#include "tarnwick/tasks/task_log.h"
#include "tarnwick/app/update_slots.h"
#include "tarnwick/toolchain/carried_tools.h"
#include "tarnwick/toolchain/deps.h"
#include "tarnwick/toolchain/install_tools.h"

namespace tarnwick {

namespace fs = std::filesystem;

std::string header_version_text() { return fmt::format("Launcher v{}", qv::kVersion); }

// ---------------------------------------------------------------- messages

void log_activity(LauncherApp& app, std::string text, Tone tone) { append_activity(app.activity, std::move(text), tone); }
void log_activity_plain(LauncherApp& app, std::string_view text) { log_activity(app, std::string(text), Tone::Plain); }

void show_toast(LauncherApp& app, std::string text, Tone tone) {
  log_activity(app, text, tone);
  app.toasts.push_back({std::move(text), Clock::now() + kToastLife, std::nullopt, tone});
}
void show_toast_str(LauncherApp& app, std::string_view text, Tone tone) { show_toast(app, std::string(text), tone); }

void show_action_toast(LauncherApp& app, std::string text, Tone tone, ToastAction action) {
  app.toasts.push_back({std::move(text), Clock::now() + kActionToastLife, action, tone});
}

void drain_game_notices(LauncherApp& app) {
  while (auto notice = take_game_notice())
    show_toast(app, std::move(notice->first), notice->second ? Tone::Success : Tone::Error);
}

// ---------------------------------------------------------------- tasks

void start_app_task(LauncherApp& app, TaskKind kind) {
  TaskHost host{app.tasks,
                app.config,
                app.game_report,
                uint32_t(std::min<uint64_t>(app.pipeline_setting, UINT32_MAX)),
                std::holds_alternative<UpdateInstalling>(app.update_state),
                [&app](std::string_view t) { show_toast_str(app, t, Tone::Warning); },
                [&app](std::string_view t) { log_activity(app, std::string(t), Tone::Info); },
                app.repair_package_path};
  start_task(host, kind);
}

void play_game(LauncherApp& app) {
  PlayHost host{app.tasks,
                app.config,
                app.play_after_repair,
                app.repair_package_path,
                [&app](std::string text, Tone tone) { show_toast(app, std::move(text), tone); },
                [&app](TaskKind kind) { start_app_task(app, kind); }};
  play_game(host);
}

bool task_running(const LauncherApp& app, TaskKind kind) {
  for (const auto& slot : app.tasks) {
    if (slot.kind != kind) continue;
    std::lock_guard lock(slot.state->mutex);
    if (!slot.state->state.finished) return true;
  }
  return false;
}

void harvest_tasks(LauncherApp& app) {
  std::vector<FinishedTask> finished;
  std::erase_if(app.tasks, [&](const TaskSlot& s) { return !poll_task_slot(finished, s.state, s.kind); });
  for (auto& [kind, handle] : finished) {
    std::optional<std::string> error;
    std::optional<TaskOutput> output;
    std::optional<fs::path> log_path;
    {
      std::lock_guard lock(handle->mutex);
      TaskState& st = handle->state;
      log_path = st.log_path;
      if (kind != TaskKind::Detect) app.last_task_lines = std::exchange(st.lines, {});
      error = std::exchange(st.error, std::nullopt);
      if (!error) output = std::exchange(st.output, std::nullopt);
    }
    if (log_path) app.last_task_log = log_path, app.last_task_log_kind = kind;
    if (error) {
      std::string text = fmt::format("{}: {}", task_title(kind), *error);
      if (log_path) text += fmt::format(" [log: {}]", qv::utf8_lossy(log_path->string()));
      if (kind == TaskKind::Engine) {
        show_action_toast(app, std::move(text), Tone::Error, ToastAction::BuildAgain);
      } else {
        show_toast(app, std::move(text), Tone::Error);
      }
      if (kind == TaskKind::Repair) app.play_after_repair = false;
      continue;
    }
    // The kinds whose records have not landed hand over nothing yet.
    if (!output) continue;
    if (kind == TaskKind::Detect) {
      if (auto* report = std::get_if<GameDataReport>(&*output)) app.game_report = std::move(*report);
    } else if (kind == TaskKind::Decode) {
      if (auto* decoded = std::get_if<DecodeOutput>(&*output)) {
        app.config.paths.decoded = qv::utf8_lossy(decoded->folder.string());
        show_toast_str(app, "Main module decoded and verified", Tone::Success);
        start_app_task(app, TaskKind::Detect);
      }
    } else if (kind == TaskKind::Pipeline) {
      if (auto* run = std::get_if<PipelineSummary>(&*output)) app.pipeline_report = std::move(*run);
    } else if (kind == TaskKind::Boot) {
      if (auto* boot = std::get_if<BootOutput>(&*output)) {
        show_toast(app, fmt::format("Runtime stopped: {}", qv::boot::stop_reason_text(boot->report.stop)), Tone::Info);
        app.boot_report = std::move(boot->report);
        app.last_run_ms = boot->elapsed_ms;
      }
    } else if (kind == TaskKind::Repair) {
      if (auto* repaired = std::get_if<RepairOutput>(&*output)) {
        show_toast(app,
                   repaired->folder ? fmt::format("Game folder ready: the packed files are read from {}",
                                                  qv::utf8_lossy(repaired->folder->string()))
                                    : "Game folder ready: the package is read where it lies, nothing to prepare",
                   Tone::Success);
        if (app.play_after_repair) {
          app.play_after_repair = false;
          play_game(app);
        }
      }
    }
  }
}

// ---------------------------------------------------------------- the dependency snapshot

void start_dependency_recheck(LauncherApp& app) {
  // A check spawns some ten programs and scans folders: a thread of its own
  // with room for the scan, and the UI keeps drawing meanwhile.
  constexpr size_t kRecheckStackSize = 8u << 20;
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto started = qv::platform::start_thread("deps-recheck", kRecheckStackSize, [done] {
    recheck_deps_thread();
    done->store(true);
  });
  if (!started) {
    show_toast(app, started.error().text(), Tone::Error);
    return;
  }
  app.dependency_recheck = std::move(done);
}

void follow_dependency_checks(LauncherApp& app) {
  using std::chrono::milliseconds;
  gui::GuiContext& ui = gui::GuiContext::current();
  if (app.dependency_recheck) {
    if (!app.dependency_recheck->load()) {
      ui.request_repaint(milliseconds(250));
      return;
    }
    app.dependency_recheck.reset();
    app.carried_tools = tools_bin_dir();
    app.winget = winget_available();
    if (auto checks = dependency_snapshot())
      show_toast(app, dependency_summary(*checks), needed_problems(*checks).empty() ? Tone::Success : Tone::Warning);
    return;
  }
  if (!dependency_snapshot()) ui.request_repaint(milliseconds(250));
}

// ---------------------------------------------------------------- settings

void settings_autosave(LauncherApp& app, Clock::time_point now) {
  if (app.unattended()) return;
  if (now - app.last_autosave_check < std::chrono::milliseconds(400)) return;
  app.last_autosave_check = now;
  auto outcome = settings_autosave_step(app.saved_config_text, app.config, app.data_dir);
  if (outcome.error_toast) show_toast(app, std::move(*outcome.error_toast), Tone::Error);
  if (outcome.saved && outcome.paths_changed) start_app_task(app, TaskKind::Detect);
}

// ---------------------------------------------------------------- navigation

void open_page(LauncherApp& app, Page page) {
  app.page = page;
  if (page_needs_advanced(page) && app.config.interface_mode == InterfaceMode::Standard)
    app.config.interface_mode = InterfaceMode::Advanced;
}

// ---------------------------------------------------------------- frame times

void sample_frame_time(LauncherApp& app, Clock::time_point now) {
  record_frame_time(app.frame_times, app.last_frame_at, app.warmup_frames, now);
}

}  // namespace tarnwick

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
#include "tarnwick/data/tree_switch.h"
#include "tarnwick/engine/icon_stamp.h"
#include "tarnwick/engine/play.h"
#include "tarnwick/engine/version_stamps.h"
#include "tarnwick/app/checklist.h"
#include "tarnwick/settings/settings_file.h"
#include "tarnwick/tasks/diagnose.h"
#include "tarnwick/tasks/task_log.h"
#include "tarnwick/app/update_slots.h"
#include "tarnwick/toolchain/build_tools.h"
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

std::string missing_tools_sentence(std::span<const std::string> names) {
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) list += i + 1 == names.size() ? " and " : ", ";
    list += names[i];
  }
  return fmt::format("Building the game needs {} first; Requirements shows how to install {}.", list,
                     names.size() == 1 ? "it" : "them");
}

std::vector<std::string> missing_tools_log_lines(std::span<const DependencyCheck> checks,
                                                 std::span<const std::string> scan_problems) {
  std::vector<std::string> lines{"the build was not started: tools it needs are missing"};
  for (const DependencyCheck* c : needed_problems(checks)) {
    const Requirement& row = c->row();
    if (std::ranges::find(row.stages, Stage::BuildGame) == row.stages.end()) continue;
    lines.push_back(row.install ? fmt::format("missing: {} (`{}`)", row.name, row.install->text)
                                : fmt::format("missing: {}", row.name));
    lines.push_back(fmt::format("  detection: {}", dependency_status_detail(*c)));
  }
  for (const std::string& problem : scan_problems) lines.push_back(problem);
  return lines;
}

namespace {

// A build whose required tools are missing could only fail at its first
// step with the whole install story as its message: it is not started. The
// press says which tools in one sentence and opens Requirements; the detail
// goes to a task log of its own, where --verify-log and reports find it.
bool refused_for_missing_tools(LauncherApp& app) {
  const auto snapshot = dependency_snapshot();
  if (!snapshot) return false;  // nothing known yet: the build's own checks decide
  const std::vector<std::string> missing = missing_build_dependencies(*snapshot);
  if (missing.empty()) return false;
  const std::string sentence = missing_tools_sentence(missing);
  if (auto opened = open_task_log(logs_dir(), TaskKind::Engine)) {
    TaskLog log;
    log.file = opened->file;
    for (const std::string& line : missing_tools_log_lines(*snapshot, cached_build_tools_scan().problems))
      task_log_write(log, line);
    task_log_write(log, fmt::format("{}{}", kTaskFailedPrefix, sentence));
    app.last_task_log = opened->path, app.last_task_log_kind = TaskKind::Engine;
  }
  show_toast(app, sentence, Tone::Warning);
  app.overview_popup.reset();
  open_page(app, Page::Requirements);
  return true;
}

}  // namespace

void start_app_task(LauncherApp& app, TaskKind kind) {
  // A check asked for while one runs is remembered, never dropped: it runs
  // once that one ends, with the paths the settings hold then.
  if (kind == TaskKind::Detect && task_running(app, TaskKind::Detect)) {
    app.detect_again = true;
    return;
  }
  if (kind == TaskKind::Engine && !task_running(app, TaskKind::Engine) && refused_for_missing_tools(app)) return;
  const size_t slots_before = app.tasks.size();
  TaskHost host{app.tasks,
                app.config,
                app.game_report,
                uint32_t(std::min<uint64_t>(app.pipeline_setting, UINT32_MAX)),
                std::holds_alternative<UpdateInstalling>(app.update_state),
                [&app](std::string_view t) { show_toast_str(app, t, Tone::Warning); },
                [&app](std::string_view t) { log_activity(app, std::string(t), Tone::Info); },
                app.repair_package_path};
  start_task(host, kind);
  if (app.tasks.size() == slots_before) return;  // refused, or one of the kind runs
  app.last_failure[size_t(kind)].reset();          // the card shows the new run now
  if (kind == TaskKind::Detect) {
    app.detect_paths = app.config.paths;
    app.detect_again = false;
  }
}

void play_game(LauncherApp& app) {
  PlayHost host{app.tasks,
                app.config,
                app.play_after_repair,
                app.repair_package_path,
                [&app](std::string text, Tone tone) { show_toast(app, std::move(text), tone); },
                [&app](TaskKind kind) { start_app_task(app, kind); }};
  host.watch_stop = app.workers.token();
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

std::pair<std::string, Tone> pipeline_finished_toast(const PipelineSummary& run) {
  const auto& v = run.verification;
  const Tone verified = v && v->first == v->second ? Tone::Success : Tone::Warning;
  if (run.lift_report && v)
    return {fmt::format("Pipeline finished: {} functions, {}/{} verified", run.lift_report->lifted_functions,
                        v->first, v->second),
            verified};
  if (run.lift_report)
    return {fmt::format("Pipeline finished: {} functions (native build not verified)", run.lift_report->lifted_functions),
            Tone::Warning};
  return {"Pipeline finished", verified};
}

namespace {

std::string failed_step_label(const TaskState& st) {
  for (const TaskStep& step : st.steps)
    if (step.state == StepState::Failed) return step.label;
  return {};
}

}  // namespace

void harvest_tasks(LauncherApp& app) {
  std::vector<FinishedTask> finished;
  std::vector<bool> cancelled;  // by the player, in the order of `finished`
  std::erase_if(app.tasks, [&](const TaskSlot& s) {
    if (poll_task_slot(finished, s.state, s.kind)) return false;
    cancelled.push_back(s.cancel && s.cancel->load());
    return true;
  });
  for (size_t i = 0; i < finished.size(); ++i) {
    auto& [kind, handle] = finished[i];
    std::optional<std::string> error;
    std::optional<TaskOutput> output;
    std::optional<fs::path> log_path;
    std::string failed_step;
    {
      std::lock_guard lock(handle->mutex);
      TaskState& st = handle->state;
      log_path = st.log_path;
      if (kind != TaskKind::Detect) {
        app.last_task_lines = std::exchange(st.lines, {});
        app.last_task_lines_log = st.log_path;  // the detect log that follows holds none of them
      }
      // The Recompilation page shows how the run ended, not nine Pending steps.
      if (kind == TaskKind::Pipeline) {
        app.last_pipeline_steps = st.steps;
        app.last_pipeline_lines = app.last_task_lines;
        app.last_pipeline_lines_log = app.last_task_lines_log;
      }
      error = std::exchange(st.error, std::nullopt);
      if (!error) output = std::exchange(st.output, std::nullopt);
      else failed_step = failed_step_label(st);
    }
    if (log_path) app.last_task_log = log_path, app.last_task_log_kind = kind;
    if (error) {
      // The card that started the task keeps its failure until the next run;
      // a cancel is told as one, never as a fault.
      const bool stopped = cancelled[i];
      app.last_failure[size_t(kind)] =
          TaskFailure{*error, std::move(failed_step), std::chrono::system_clock::now(), log_path, stopped};
      if (stopped) {
        show_toast(app, fmt::format("{}: cancelled", task_title(kind)), Tone::Info);
      } else {
        std::string text = fmt::format("{}: {}", task_title(kind), *error);
        if (log_path) text += fmt::format(" [log: {}]", qv::utf8_lossy(log_path->string()));
        if (kind == TaskKind::Engine) {
          // Its toast carries the Build again button; the Activity list and
          // a later crash report keep the failure as every other one.
          log_activity(app, text, Tone::Error);
          show_action_toast(app, std::move(text), Tone::Error, ToastAction::BuildAgain);
        } else {
          show_toast(app, std::move(text), Tone::Error);
        }
      }
      if (kind == TaskKind::Repair) app.play_after_repair = false;
      continue;
    }
    // The kinds whose records have not landed hand over nothing yet.
    if (!output) continue;
    if (kind == TaskKind::Detect) {
      // A report of paths the settings no longer hold is not shown: the check
      // of the ones they hold follows.
      if (app.detect_paths && *app.detect_paths != app.config.paths) app.detect_again = true;
      else if (auto* report = std::get_if<GameDataReport>(&*output)) app.game_report = std::move(*report);
    } else if (kind == TaskKind::Decode) {
      if (auto* decoded = std::get_if<DecodeOutput>(&*output)) {
        app.config.paths.decoded = qv::utf8_lossy(decoded->folder.string());
        show_toast_str(app, "Main module decoded and verified", Tone::Success);
        start_app_task(app, TaskKind::Detect);
      }
    } else if (kind == TaskKind::Pipeline) {
      if (auto* run = std::get_if<PipelineSummary>(&*output)) {
        auto [text, tone] = pipeline_finished_toast(*run);
        show_toast(app, std::move(text), tone);
        app.pipeline_report = std::move(*run);
      }
    } else if (kind == TaskKind::Engine) {
      if (auto* built = std::get_if<EngineBuildOutput>(&*output))
        show_toast(app,
                   fmt::format("The game is built and ready to play ({})", qv::utf8_lossy(built->run_folder.string())),
                   Tone::Success);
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
  if (app.detect_again && !task_running(app, TaskKind::Detect)) start_app_task(app, TaskKind::Detect);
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
  // A path still being typed is not checked (its field starts the check when
  // it is left), nor paths a check was already started with.
  const bool typing = gui::GuiContext::has_current() && gui::GuiContext::current().typing();
  if (outcome.saved && outcome.paths_changed && !typing && app.detect_paths != app.config.paths)
    start_app_task(app, TaskKind::Detect);
}

// ---------------------------------------------------------------- navigation

void open_page(LauncherApp& app, Page page) {
  app.page = page;
  if (page_needs_advanced(page) && app.config.interface_mode == InterfaceMode::Standard) {
    app.config.interface_mode = InterfaceMode::Advanced;
    // The rail grows by the advanced pages: say why, and where it goes back.
    show_toast(app, advanced_switch_text(page), Tone::Info);
  }
}

std::string advanced_switch_text(Page page) {
  return fmt::format("Switched to the Advanced interface to show {}. Appearance switches back to Standard.",
                     page_title(page));
}

// ---------------------------------------------------------------- frame times

void sample_frame_time(LauncherApp& app, Clock::time_point now, Clock::duration idle) {
  record_frame_time(app.frame_times, app.last_frame_at, app.warmup_frames, now, idle);
}

}  // namespace tarnwick

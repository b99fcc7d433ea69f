/*
 * Keeps the launcher's state moving from start-up to exit. app_new recovers what an earlier run
 * left, loads the settings, applies the switches and starts the first background work. Tasks run
 * behind mutex-guarded slots in app.tasks; harvest_tasks takes finished ones out, copies their
 * results into the app and may start a follow-up such as a detection or the game. Messages go
 * through show_toast, which also writes the activity list. The polling functions return at once
 * when nothing is due, so they are made to be called again and again, and app_on_exit comes last.
 */
#include "tarnwick/shell/app.h"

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
#include "tarnwick/pages/cheats.h"
#include "tarnwick/pages/controls_pad.h"
#include "tarnwick/engine/version_stamps.h"
#include "tarnwick/shell/checklist.h"
#include "tarnwick/shell/game_window.h"
#include "tarnwick/shell/startup_scan.h"
#include "tarnwick/settings/settings_file.h"
#include "tarnwick/tasks/task_log.h"
#include "tarnwick/shell/theme.h"
#include "tarnwick/shell/update_slots.h"
#include "tarnwick/toolchain/carried_tools.h"
#include "tarnwick/toolchain/deps.h"
#include "tarnwick/toolchain/install_tools.h"

namespace tarnwick {

namespace fs = std::filesystem;

std::string header_version_text() { return fmt::format("Launcher v{}", qv::kVersion); }

// ---------------------------------------------------------------- messages

void log_activity(LauncherApp& app, std::string text, Tone tone) { append_activity(app.activity, std::move(text), tone); }
void log_activity_plain(LauncherApp& app, std::string_view text) { log_activity(app, std::string(text), Tone::Plain); }

// The log line gets its own copy of the text first, because the toast then takes the string by
// move. Swapping the two statements would log a moved-from string.
void show_toast(LauncherApp& app, std::string text, Tone tone) {
  log_activity(app, text, tone);
  app.toasts.push_back({std::move(text), Clock::now() + kToastLife, std::nullopt, tone});
}
void show_toast_str(LauncherApp& app, std::string_view text, Tone tone) { show_toast(app, std::string(text), tone); }

// Puts a button on the toast and gives it its own lifetime, kActionToastLife. Unlike show_toast it
// adds no line to the activity list, so a caller that wants one has to log it.
void show_action_toast(LauncherApp& app, std::string text, Tone tone, ToastAction action) {
  app.toasts.push_back({std::move(text), Clock::now() + kActionToastLife, action, tone});
}

// Takes notices until the queue has none left, so several that arrived since the last call all
// appear now. The second half of a notice picks the tone: true is a success, false an error.
void drain_game_notices(LauncherApp& app) {
  while (auto notice = take_game_notice())
    show_toast(app, std::move(notice->first), notice->second ? Tone::Success : Tone::Error);
}

// ---------------------------------------------------------------- tasks

void start_app_task(LauncherApp& app, TaskKind kind) {
  // The host is built afresh for each start, so it sees the settings and the update state as they
  // are now. The function count is clamped before it is narrowed: 4294967296 is passed as
  // 4294967295, where a bare cast would give 0. The callbacks refer to app, which therefore has to
  // outlive them.
  TaskHost host{app.tasks,
                app.config,
                app.game_report,
                uint32_t(std::min<uint64_t>(app.functions_to_recover, UINT32_MAX)),
                std::holds_alternative<UpdateInstalling>(app.update_state),
                [&app](std::string_view t) { show_toast_str(app, t, Tone::Warning); },
                [&app](std::string_view t) { log_activity(app, std::string(t), Tone::Info); },
                app.repair_package_path};
  start_task(host, kind);
}

// Called for a Play request and again by harvest_tasks once a repair that Play was waiting for has
// succeeded. The host carries start_app_task as a callback, so the launch code can start a task
// without knowing the app.
void play_game(LauncherApp& app) {
  PlayHost host{app.tasks,
                app.config,
                app.play_after_repair,
                app.repair_package_path,
                [&app](std::string text, Tone tone) { show_toast(app, std::move(text), tone); },
                [&app](TaskKind kind) { start_app_task(app, kind); }};
  play_game(host);
}

// A slot whose task has finished but has not been harvested yet counts as not running. The kind is
// compared without the lock; the finished flag is shared with the task and is read under the
// slot's mutex.
bool task_running(const LauncherApp& app, TaskKind kind) {
  for (const auto& slot : app.tasks) {
    if (slot.kind != kind) continue;
    std::lock_guard lock(slot.state->mutex);
    if (!slot.state->state.finished) return true;
  }
  return false;
}

// Works in two passes. The first drops the slots that poll_task_slot answers false for and gathers
// the finished tasks; the second acts on the results. They stay apart because a result may start
// another task, and adding to app.tasks while erase_if walks it would break the walk.
void harvest_tasks(LauncherApp& app) {
  std::vector<FinishedTask> finished;
  std::erase_if(app.tasks, [&](const TaskSlot& s) { return !poll_task_slot(finished, s.state, s.kind); });
  for (auto& [kind, handle] : finished) {
    std::optional<std::string> error;
    std::optional<TaskOutput> output;
    std::optional<fs::path> log_path;
    {
      // Everything needed is moved or copied out inside this block, so the toasts and follow-up
      // tasks below run without holding the task's mutex.
      std::lock_guard lock(handle->mutex);
      TaskState& st = handle->state;
      log_path = st.log_path;
      // A detection also starts by itself, after a decode or a path change. Leaving its lines out
      // keeps the output of the last other task on show.
      if (kind != TaskKind::Detect) app.last_task_lines = std::exchange(st.lines, {});
      error = std::exchange(st.error, std::nullopt);
      // An error wins over an output: a task that left both is reported as failed and its output
      // is not taken.
      if (!error) output = std::exchange(st.output, std::nullopt);
    }
    if (log_path) app.last_task_log = log_path;
    if (error) {
      std::string text = fmt::format("{}: {}", task_title(kind), *error);
      if (log_path) text += fmt::format(" [log: {}]", qv::utf8_lossy(log_path->string()));
      if (kind == TaskKind::Engine) {
        show_action_toast(app, std::move(text), Tone::Error, ToastAction::BuildAgain);
      } else {
        show_toast(app, std::move(text), Tone::Error);
      }
      // Without this the wish to play would survive the failed repair, and a later successful one
      // would start the game unasked.
      if (kind == TaskKind::Repair) app.play_after_repair = false;
      continue;
    }
    // The kinds whose records have not landed hand over nothing yet.
    if (!output) continue;
    // Each branch also checks that the output holds the type its kind should give; a mismatch is
    // passed over without a message.
    if (kind == TaskKind::Detect) {
      if (auto* report = std::get_if<GameDataReport>(&*output)) app.game_report = std::move(*report);
    } else if (kind == TaskKind::Decode) {
      if (auto* decoded = std::get_if<DecodeOutput>(&*output)) {
        app.config.paths.decoded = qv::utf8_lossy(decoded->folder.string());
        show_toast_str(app, "Main module decoded and verified", Tone::Success);
        // The decoded folder has just changed in the settings, so the game report is built again
        // from the new path.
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
        // The flag is cleared before the call, because play_game is handed the same flag: clearing
        // it afterwards could wipe out a new wait for a repair.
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
  // The flag is shared by the thread and the app, so it stays valid whichever lets go of it last.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto started = qv::platform::start_thread("deps-recheck", kRecheckStackSize, [done] {
    recheck_deps_thread();
    done->store(true);
  });
  if (!started) {
    show_toast(app, started.error().text(), Tone::Error);
    return;
  }
  // Set only once the thread runs. After a failed start nobody would ever raise the flag, and
  // follow_dependency_checks would wait on it for good.
  app.dependency_recheck = std::move(done);
}

// Follows two waits: a recheck asked for through start_dependency_recheck, and the first snapshot,
// which the check started by app_new has to deliver. While either is open it asks for a repaint
// every 250 ms, so that the result is noticed without any input.
void follow_dependency_checks(LauncherApp& app) {
  using std::chrono::milliseconds;
  gui::GuiContext& ui = gui::GuiContext::current();
  if (app.dependency_recheck) {
    if (!app.dependency_recheck->load()) {
      ui.request_repaint(milliseconds(250));
      return;
    }
    // Dropping the flag first makes the summary toast appear once per recheck. The tool folder and
    // winget are looked up again here as well, since the recheck may follow an installation.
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
  // An unattended run leaves the settings file alone. Otherwise the comparison runs at most once
  // per 400 ms: after a check at 1000 ms, a call at 1399 ms returns and one at 1400 ms goes on.
  if (app.unattended()) return;
  if (now - app.last_autosave_check < std::chrono::milliseconds(400)) return;
  app.last_autosave_check = now;
  auto outcome = settings_autosave_step(app.saved_config_text, app.config, app.data_dir);
  if (outcome.error_toast) show_toast(app, std::move(*outcome.error_toast), Tone::Error);
  // The game report depends on the configured paths, so it is rebuilt when they change, and only
  // after the new settings were saved.
  if (outcome.saved && outcome.paths_changed) start_app_task(app, TaskKind::Detect);
}

// The first three steps release things outside the launcher's own settings and run in unattended
// mode too. Cancelling the tasks and saving come after the check, so an unattended run writes no
// settings here. Cancelling only raises each task's flag; nothing here waits for the task to stop.
void app_on_exit(LauncherApp& app) {
  release_running_game(app);  // a game the menu paused would stay frozen for good
  stop_vibration_tests();  // a vibration test's stop thread is not waited for
  stop_live_cheats(app.cheats);  // it reads the host pad, which goes with the program
  if (app.unattended()) return;
  for (auto& slot : app.tasks) slot.cancel->store(true);
  (void)save_config(app.config, app.data_dir);  // the window is gone: nobody to tell
}

// ---------------------------------------------------------------- frame times

void sample_frame_time(LauncherApp& app, Clock::time_point now) {
  record_frame_time(app.frame_times, app.last_frame_at, app.warmup_frames, now);
}

// ---------------------------------------------------------------- start-up

std::optional<Page> page_from_switch(std::string_view word) {
  // Dashes stand for the spaces in a page title and case is ignored, so a title of two words is
  // given as word-word. The index found is cast to Page, so kPages has to keep the order of the
  // enum.
  std::string spaced(word);
  std::ranges::replace(spaced, '-', ' ');
  for (int i = 0; i < kPageCount; ++i)
    if (qv::equal_ignoring_ascii_case(spaced, kPages[i].title)) return Page(i);
  return std::nullopt;
}

namespace {

// A switch's value is looked at but not skipped, so the next round tests it as a switch too. A
// trailing --page does nothing, while a trailing --screenshot clears the plan. Unknown words and
// unknown page names are ignored.
void read_window_switches(LauncherApp& app, const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const std::optional<std::string> next = i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
    if (a == "--tour") {
      app.tour_started = Clock::now();
      app.config.interface_mode = InterfaceMode::Advanced;
    } else if (a == "--page" && next) {
      if (auto p = page_from_switch(*next)) {
        app.page = *p;
        if (page_needs_advanced(*p)) app.config.interface_mode = InterfaceMode::Advanced;
      }
    } else if (a == "--boot-test") {
      app.boot_test_requested = true;
    } else if (a == "--screenshot") {
      if (next) app.screenshot = ScreenshotPlan{*next};
      else app.screenshot.reset();
    } else if (a == "--build-engine") {
      app.build_engine_requested = true;
    }
  }
}

// update-failed.txt: shown once, deleted before it is shown.
std::optional<std::string> take_update_failure(const std::optional<fs::path>& data) {
  if (!data) return std::nullopt;
  const fs::path file = *data / "update-failed.txt";
  auto text = qv::read_text_file(file);
  if (!text) return std::nullopt;
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing during start-up. A file that holds
  // only white space is removed as well but gives no message.
  fs::remove(file, ec);
  std::string trimmed(qv::trim_whitespace(*text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

LauncherApp app_new(const std::vector<std::string>& args) {
  LauncherApp app;
  // The data folder may be missing. Recovery and the sweep below are then left out, and
  // load_config is still called and supplies the settings.
  app.data_dir = data_dir();
  // A launcher killed while saving config.json or opening a task log leaves
  // its temporary behind, and nothing else would ever remove it.
  // Staging folders a killed save or mod write left: a switch under way is
  // finished, anything else dropped; the toasts are shown below.
  std::vector<RecoveredWrite> recovered;
  std::vector<fs::path> dropped;
  if (app.data_dir)
    for (const fs::path& parent : staging_parents(*app.data_dir))
      for (RecoveredWrite& r : recover_staging(parent, &dropped)) recovered.push_back(std::move(r));
  if (app.data_dir) {
    (void)qv::remove_stale_temporaries(*app.data_dir);
    // What a kill left is removed off the start's path: a mod's unpacked copy can be large.
    const auto sweep = [data = *app.data_dir, dropped] {
      for (const fs::path& staging : dropped) (void)qv::remove_tree(staging);
      (void)remove_stale_temporaries_below(data);
    };
    // The sweep owns copies of the path and the list, because it can outlast this function's
    // locals. If no thread can be started it runs right here, which delays the start but still
    // cleans up.
    if (!qv::platform::start_thread("qv-tmp-sweep", qv::platform::kWorkerStackSize, sweep)) sweep();
  }
  (void)qv::remove_stale_temporaries(logs_dir());
  // Settings: a rejected file is kept aside and the defaults are used.
  LoadedConfig loaded = load_config(app.data_dir);
  app.config = std::move(loaded.config);
  if (loaded.read && !loaded.names_interface_mode)
    app.config.interface_mode = InterfaceMode::Advanced;  // written before the key existed
  introduce_onboarding(app.config);

  app.applied_theme = app.config.theme;
  apply_theme(app.applied_theme);
  // The baseline that settings_autosave compares with. It is taken after the interface mode and
  // onboarding changes, so they are part of it; the command-line switches are read later and are
  // not.
  app.saved_config_text = config_to_json(app.config).value_or(std::string());

  // A self-update the previous run left half done; a failed one keeps its leftovers.
  const UpdateResult update = finish_pending_update();
  const bool keep_leftovers = std::holds_alternative<UpdateFailed>(update);
  (void)qv::platform::start_thread("", qv::platform::kWorkerStackSize,
                                   [keep_leftovers] { remove_update_leftovers(keep_leftovers); });
  app.found_build = find_reuse_offer(app.config);

  // Counts from now, so the first autosave comparison comes at least 400 ms after this point.
  app.last_autosave_check = Clock::now();
  // At most one of these messages appears. An update that finished with 0 files written matches no
  // branch and stays silent.
  if (const auto* finished = std::get_if<UpdateFinished>(&update); finished && finished->files > 0)
    log_activity(app, fmt::format("Finished the previous update: {} release files written", finished->files), Tone::Info);
  else if (const auto* failed = std::get_if<UpdateFailed>(&update))
    show_toast(app, fmt::format("The previous update could not finish: {}", failed->error), Tone::Warning);
  else if (const auto* undone = std::get_if<UpdateRolledBack>(&update))
    show_toast(app,
               fmt::format("The update to {} was interrupted and has been rolled back: this is still {}",
                           undone->version, LAUNCHER_VERSION),
               Tone::Warning);
  for (const RecoveredWrite& r : recovered)
    if (!r.what.empty() || r.problem)
      show_toast(app, recovered_write_text(r), r.problem ? Tone::Warning : Tone::Info);
  refresh_built_by();
  read_window_switches(app, args);

  if (loaded.warning) show_toast(app, std::move(*loaded.warning), Tone::Warning);
  if (auto failed = take_update_failure(app.data_dir)) show_toast(app, std::move(*failed), Tone::Error);
  log_activity_plain(app, "Launcher started");
  if (auto mismatch = check_built_by())
    show_toast(app,
               fmt::format("This game folder was built by {}; Overview has Repair / Rebuild now to update it to {}.",
                           mismatch->built_by ? std::string_view(*mismatch->built_by) : "an older release",
                           mismatch->launcher_version),
               Tone::Warning);
  app.carried_tools = tools_bin_dir();
  app.winget = winget_available();
  // Runs in the background; follow_dependency_checks keeps the window repainting until its
  // snapshot exists.
  start_recheck_deps_thread();
  start_app_task(app, TaskKind::Detect);
  // The thread is kept in the app as a joinable handle. A failed start is ignored: the launcher
  // goes on without the stamp.
  if (auto stamp = qv::platform::JoinableThread::start("qv-icon-stamp", qv::platform::kWorkerStackSize,
                                                       stamp_icon_thread))
    app.icon_stamp = std::move(*stamp);
  if (app.config.updates.check && !app.unattended()) start_update_check(app);
  return app;
}

}  // namespace tarnwick

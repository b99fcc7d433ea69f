#include "tarnwick/shell/shell.h"

#include <algorithm>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/format.h"
#include "qv-core/utf8.h"
#include "qv-core/version.h"
#include "qv-core/shared_slot.h"
#include "qv-platform/background_value.h"
#include "qv-platform/thread.h"
#include "tarnwick/app/checklist.h"
#include "tarnwick/app/update_slots.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/data/tree_switch.h"
#include "tarnwick/engine/icon_stamp.h"
#include "tarnwick/engine/play.h"
#include "tarnwick/engine/version_stamps.h"
#include "tarnwick/pages/cheats.h"
#include "tarnwick/pages/controls_pad.h"
#include "tarnwick/settings/settings_file.h"
#include "tarnwick/shell/game_window.h"
#include "tarnwick/shell/startup_scan.h"
#include "tarnwick/shell/theme.h"
#include "tarnwick/tasks/task_log.h"
#include "tarnwick/toolchain/carried_tools.h"
#include "tarnwick/toolchain/deps.h"
#include "tarnwick/toolchain/install_tools.h"

namespace tarnwick {

namespace fs = std::filesystem;

void app_on_exit(LauncherApp& app) {
  release_running_game(app);  // a game the menu paused would stay frozen for good
  stop_vibration_tests();  // a vibration test's stop thread is not waited for
  stop_live_cheats(app.cheats_view);  // it reads the host pad, which goes with the program
  if (app.unattended()) return;
  for (auto& slot : app.tasks) slot.cancel->store(true);
  (void)save_config(app.config, app.data_dir);  // the window is gone: nobody to tell
}

// ---------------------------------------------------------------- start-up

std::optional<Page> page_from_switch(std::string_view word) {
  std::string spaced(word);
  std::ranges::replace(spaced, '-', ' ');
  for (int i = 0; i < kPageCount; ++i)
    if (qv::equal_ignoring_ascii_case(spaced, kPages[i].title)) return Page(i);
  return std::nullopt;
}

namespace {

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
      // Where the game is not built the entry point has said so already.
      app.build_engine_requested = !engine_build_refusal();
    }
  }
}

// update-failed.txt: shown once, deleted before it is shown. The update
// script writes one line, but anything may stand there: only its head is
// read (never a FIFO or a device), and the toast takes its first lines.
constexpr uint64_t kUpdateNoteHead = 64u << 10;
constexpr size_t kUpdateNoteLines = 4;
constexpr size_t kUpdateNoteLineLength = 300;  // code points

std::string take_update_failure(const fs::path& data) {
  const fs::path file = data / "update-failed.txt";
  auto head = qv::read_text_head(file, kUpdateNoteHead);
  if (!head) return {};
  std::error_code ec;
  fs::remove(file, ec);
  // A NUL ends the text: what follows is padding, as in a file grown sparse.
  const std::string text = qv::utf8_lossy(std::string_view(*head).substr(0, head->find('\0')));
  std::string shown;
  size_t lines = 0;
  for (std::string_view rest = qv::trim_whitespace(text); !rest.empty() && lines < kUpdateNoteLines; ++lines) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    if (lines > 0) shown += '\n';
    shown += qv::trim_whitespace(qv::utf8_truncate(rest.substr(0, end), kUpdateNoteLineLength));
    rest = rest.substr(std::min(end + 1, rest.size()));
  }
  return shown;
}

// Read on a worker: the window's first frame never waits for the disk.
void start_update_failure_read(LauncherApp& app) {
  if (!app.data_dir) return;
  qv::SharedSlot<std::string> slot;
  const auto read = [slot, data = *app.data_dir](const qv::platform::StopToken&) {
    slot.set(take_update_failure(data));
    qv::platform::wake_for_background_value();  // the window draws the toast without waiting for input
  };
  if (!qv::platform::start_worker("qv-update-note", qv::platform::kWorkerStackSize, app.workers.token(), read))
    read(app.workers.token());
  app.update_failure_slot = std::move(slot);
}

}  // namespace

LauncherApp app_new(const std::vector<std::string>& args) {
  LauncherApp app;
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
  if (app.data_dir) app.data_folder_problem = data_folder_write_problem(*app.data_dir);
  if (app.data_dir) {
    (void)qv::remove_stale_temporaries(*app.data_dir);
    // What a kill left is removed off the start's path: a mod's unpacked copy can be large.
    const auto sweep = [data = *app.data_dir, dropped](const qv::platform::StopToken& stop) {
      for (const fs::path& staging : dropped)
        if (!stop.stop_requested()) (void)qv::remove_tree(staging);
      (void)remove_stale_temporaries_below(data, stop);
    };
    if (!qv::platform::start_worker("qv-tmp-sweep", qv::platform::kWorkerStackSize, app.workers.token(), sweep))
      sweep(app.workers.token());
  }
  (void)qv::remove_stale_temporaries(logs_dir());
  // Old task logs go past their bound off the UI thread: each is listed and
  // the older ones' tails are read, and a folder may hold hundreds.
  (void)qv::platform::start_worker("qv-log-prune", qv::platform::kWorkerStackSize, app.workers.token(),
                                   [](const qv::platform::StopToken& stop) {
                                     (void)prune_task_logs(logs_dir(), fs::file_time_type::clock::now(), stop);
                                   });
  // Settings: a rejected file is kept aside and the defaults are used.
  LoadedConfig loaded = load_config(app.data_dir);
  app.config = std::move(loaded.config);
  if (loaded.read && !loaded.names_interface_mode)
    app.config.interface_mode = InterfaceMode::Advanced;  // written before the key existed
  introduce_onboarding(app.config);

  app.applied_theme = app.config.theme;
  apply_theme(app.applied_theme);
  app.saved_config_text = config_to_json(app.config).value_or(std::string());

  // A self-update the previous run left half done; a failed one keeps its leftovers.
  const UpdateResult update = finish_pending_update();
  const bool keep_leftovers = std::holds_alternative<UpdateFailed>(update);
  // A patch run killed beside the game's main leaves its temporary there, outside the data folder.
  const fs::path exefs(std::string(qv::trim_whitespace(app.config.paths.exefs)));
  (void)qv::platform::start_worker("qv-update-sweep", qv::platform::kWorkerStackSize, app.workers.token(),
                                   [keep_leftovers, exefs](const qv::platform::StopToken& stop) {
                                     remove_update_leftovers(keep_leftovers, stop);
                                     if (!exefs.empty() && !stop.stop_requested())
                                       (void)qv::remove_stale_temporaries(exefs);
                                   });
  app.reuse_offer = find_reuse_offer(app.config);

  app.last_autosave_check = Clock::now();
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
  if (app.data_folder_problem)
    show_toast(app,
               fmt::format("The data folder cannot be written, so settings, saves and mods are not kept: {}",
                           *app.data_folder_problem),
               Tone::Warning);
  start_update_failure_read(app);
  log_activity_plain(app, "Launcher started");
  if (auto mismatch = check_built_by())
    show_toast(app,
               fmt::format("This game folder was built by {}; Overview has Repair / Rebuild now to update it to {}.",
                           mismatch->built_by ? std::string_view(*mismatch->built_by) : "an older release",
                           mismatch->launcher_version),
               Tone::Warning);
  app.carried_tools = tools_bin_dir();
  app.winget = winget_available();
  start_recheck_deps_thread();
  start_app_task(app, TaskKind::Detect);
  if (auto stamp = qv::platform::JoinableThread::start("qv-icon-stamp", qv::platform::kWorkerStackSize,
                                                       stamp_icon_thread))
    app.icon_stamp = std::move(*stamp);
  if (app.config.updates.check && !app.unattended()) start_update_check(app);
  return app;
}

}  // namespace tarnwick

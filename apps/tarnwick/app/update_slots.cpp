/*
 * Runs the self-update's slow work on other threads and brings the results back to the interface
 * through shared slots. A start function sets update_state and launches a thread;
 * poll_update_slots, called from a frame, empties the slots and turns each outcome into a state
 * and often a toast. The state also acts as the guard: an install starts only from
 * UpdateAvailable, and a check is refused while installing. A finished install or a prepared
 * rollback sets update_installed, on which the next poll asks the launcher to close.
 */
#include "tarnwick/app/update_slots.h"

#include <fmt/format.h>

#include "qv-platform/system.h"
#include "qv-platform/thread.h"
#include "tarnwick/diagnostics/update_temp.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// Detect is passed over, so it does not hold up an update. Each slot's finished flag is read under
// its own mutex, because the task's thread may be writing it.
bool other_task_running(const LauncherApp& app) {
  for (const TaskSlot& slot : app.tasks) {
    if (slot.kind == TaskKind::Detect) continue;
    std::lock_guard lock(slot.state->mutex);
    if (!slot.state->state.finished) return true;
  }
  return false;
}

void collect_release_check(LauncherApp& app) {
  if (!app.release_check_slot) return;
  auto outcome = app.release_check_slot->take();
  if (!outcome) return;
  // Emptied before the outcome is looked at, so every return below leaves room for a new check.
  app.release_check_slot.reset();
  if (!*outcome) {
    app.update_state = UpdateCheckFailed{std::move(outcome->error())};
    return;
  }
  ReleaseInfo& release = **outcome;
  const auto own = parse_version(LAUNCHER_VERSION);
  const auto rel = release.version;  // none for a tag that is not a version: never offered
  // Compares versions, not text: against an own version of 0.1.40, "0.2" is newer and v0.1.40 is
  // not. An unreadable version on either side counts as up to date.
  if (!rel || !own || *rel <= *own) {
    app.update_state = UpdateUpToDate{release.tag};
    return;
  }
  if (release.tag == app.config.updates.skipped) {
    app.update_state = UpdateIdle{};
    return;
  }
  const bool has_asset = app.updates_in_place && release.asset.has_value();
  // Copied first, because the release is moved into the state before the toast needs its tag.
  std::string tag = release.tag;
  app.update_state = UpdateAvailable{std::move(release)};
  if (has_asset)
    show_action_toast(app, fmt::format("Tarnwick {} is available", tag), Tone::Info, ToastAction::UpdateNow);
  else
    show_toast(app, fmt::format("Tarnwick {} is available from its release page", tag), Tone::Info);
}

void collect_update_install(LauncherApp& app) {
  if (!app.update_install_slot) return;
  auto outcome = app.update_install_slot->take();
  if (!outcome) return;
  app.update_install_slot.reset();
  if (*outcome) {
    app.update_installed = true;
    show_toast_str(app, "Installing the new version: the launcher restarts", Tone::Success);
  } else {
    // The toast reads the error before the next statement moves it away; swapping the two would
    // show an empty reason.
    show_toast(app, fmt::format("The update failed: {}", outcome->error()), Tone::Error);
    app.update_state = UpdateInstallFailed{std::move(outcome->error())};
  }
}

// What start-up read of update-failed.txt, once it is there.
void collect_update_failure(LauncherApp& app) {
  if (!app.update_failure_slot) return;
  auto note = app.update_failure_slot->take();
  if (!note) {
    // Nothing else may wake an idle window, so a frame is requested in 100 ms to look again.
    gui::GuiContext::current().request_repaint(std::chrono::milliseconds(100));
    return;
  }
  app.update_failure_slot.reset();
  if (!note->empty()) show_toast(app, std::move(*note), Tone::Error);
}

}  // namespace

bool update_busy(const LauncherApp& app) {
  return std::holds_alternative<UpdateChecking>(app.update_state) ||
         std::holds_alternative<UpdateInstalling>(app.update_state);
}

void start_update_check(LauncherApp& app) {
  // The slot is tested too, so that a second check cannot replace one whose answer is still to
  // come.
  if (app.release_check_slot || std::holds_alternative<UpdateInstalling>(app.update_state)) return;
  app.update_state = UpdateChecking{};
  qv::SharedSlot<ReleaseCheckOutcome> slot;
  auto started = qv::platform::start_worker("update-check", qv::platform::kWorkerStackSize, app.workers.token(),
                                            [slot](const qv::platform::StopToken& stop) { release_check_thread(slot, stop); });
  if (!started) {
    app.update_state = UpdateCheckFailed{started.error().text()};
    return;
  }
  // Stored only once the worker has started; after a failed start there is no slot that would stay
  // empty for good.
  app.release_check_slot = std::move(slot);
}

void start_update_install(LauncherApp& app) {
  const auto* available = std::get_if<UpdateAvailable>(&app.update_state);
  if (!available) return;
  // A copy, since `available` points into update_state, which is overwritten below.
  ReleaseInfo release = available->release;
  // The cards never offer it then; a toast's press from before must not start it either.
  if (const auto reason = no_install_reason(release, app.updates_in_place)) {
    show_toast_str(app, *reason, Tone::Warning);
    return;
  }
  if (other_task_running(app)) {
    show_toast_str(app, "Finish the current build or task before updating", Tone::Warning);
    return;
  }
  std::string tag = release.tag;
  app.update_state = UpdateInstalling{};
  show_toast(app, fmt::format("Downloading Tarnwick {}\u2026", tag), Tone::Info);
  qv::SharedSlot<UpdateOutcome> slot;
  // Unlike the check, this thread gets no stop token from app.workers.
  auto started = qv::platform::start_thread(
      "update-install", qv::platform::kWorkerStackSize,
      [slot, release = std::move(release), tag = std::move(tag), engine = locate_engine()]() mutable {
        update_install_thread(std::move(release), std::move(tag), std::move(engine), slot);
      });
  if (!started) {
    show_toast(app, fmt::format("The update failed: {}", started.error().text()), Tone::Error);
    app.update_state = UpdateInstallFailed{started.error().text()};
    return;
  }
  app.update_install_slot = std::move(slot);
}

bool poll_update_slots(LauncherApp& app) {
  gui::GuiContext& ui = gui::GuiContext::current();
  collect_release_check(app);
  collect_update_install(app);
  collect_update_failure(app);
  // Also true after restore_previous_launcher, which uses no slot and relies on this poll to close
  // the launcher.
  if (app.update_installed) {
    ui.request_repaint();
    app.close_requested = true;
    return true;
  }
  if (update_busy(app)) ui.request_repaint(std::chrono::milliseconds(250));
  return false;
}

void skip_release(LauncherApp& app, std::string_view toast_format) {
  const auto* available = std::get_if<UpdateAvailable>(&app.update_state);
  if (!available) return;
  // Copied before update_state is replaced, which destroys the release it comes from.
  const std::string tag = available->release.tag;
  app.config.updates.skipped = tag;
  app.update_state = UpdateIdle{};
  show_toast(app, fmt::format(fmt::runtime(toast_format), tag), Tone::Plain);
}

void stop_skipping(LauncherApp& app) {
  app.config.updates.skipped.clear();
  start_update_check(app);
}

void restore_previous_launcher(LauncherApp& app) {
  const auto failed = [&](std::string text) { show_toast(app, std::move(text), Tone::Error); };
  const auto old = old_launcher_path();
  std::error_code ec;
  if (!old || !fs::is_regular_file(*old, ec)) return failed("there is no previous version to go back to");
  auto launcher = qv::platform::executable_path();
  if (!launcher) return failed("the launcher's own path is unknown");
  auto temp = update_temp_dir();
  if (!temp) return failed(fmt::format("reading the previous version: {}", temp.error().text()));
  const int64_t pid = qv::platform::current_process_id();
  const fs::path copy = *temp / fmt::format("tarnwick-rollback-{}.exe", pid);
  // The process id is in the name, and a leftover copy from an earlier process with the same id is
  // overwritten.
  if (!fs::copy_file(*old, copy, fs::copy_options::overwrite_existing, ec))
    return failed(fmt::format("reading the previous version: {}", ec.message()));
  // The script gets the copy, not the .old file itself, and puts it in the launcher's place.
  auto script = write_update_script({copy, *launcher, update_log_path(), update_failed_path()}, *temp, pid);
  if (!script) return failed(script.error().text());
  app.update_installed = true;
}

}  // namespace tarnwick

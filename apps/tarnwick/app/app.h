#pragma once
// The launcher window's one application object: built once by app_new, drawn
// by app_update every frame on the UI thread, closed by app_on_exit.
// Background work never touches it: tasks report through their shared
// state, background threads through the game notices (tarnwick/tasks/activity.h).
//
// Index: LauncherApp | start-up and frames | messages | tasks | tour and screenshot

#include <atomic>
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "qv-boot/run/run.h"
#include "qv-platform/thread.h"
#include "tarnwick/diagnostics/update.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/engine/pad_settings.h"
#include "tarnwick/tasks/outputs.h"
#include "tarnwick/mods/mod_site.h"
#include "tarnwick/gui/context.h"
#include "tarnwick/gui/image.h"
#include "tarnwick/app/cheats_state.h"
#include "tarnwick/app/page_states.h"
#include "tarnwick/saves/saves_state.h"
#include "tarnwick/settings/page.h"
#include "tarnwick/settings/settings.h"
#include "tarnwick/tasks/activity.h"
#include "tarnwick/tasks/tasks.h"
#include "tarnwick/toolchain/deps.h"

namespace tarnwick {

using Clock = std::chrono::steady_clock;

std::string header_version_text();  // "Launcher v{version}"

// The in-game menu's Restart plays again this long after it stopped the game.
inline constexpr std::chrono::milliseconds kRestartDelay{600};

// The self-update's state, in the release check's and the install's order.
struct UpdateIdle {
  bool operator==(const UpdateIdle&) const = default;
};
struct UpdateChecking {
  bool operator==(const UpdateChecking&) const = default;
};
struct UpdateAvailable {
  ReleaseInfo release;
  bool operator==(const UpdateAvailable&) const = default;
};
struct UpdateUpToDate {
  std::string tag;  // the latest release's
  bool operator==(const UpdateUpToDate&) const = default;
};
struct UpdateCheckFailed {
  std::string error;
  bool operator==(const UpdateCheckFailed&) const = default;
};
struct UpdateInstallFailed {
  std::string error;
  bool operator==(const UpdateInstallFailed&) const = default;
};
struct UpdateInstalling {
  bool operator==(const UpdateInstalling&) const = default;
};
using UpdateState = std::variant<UpdateIdle, UpdateChecking, UpdateAvailable, UpdateUpToDate, UpdateCheckFailed,
                                 UpdateInstallFailed, UpdateInstalling>;

// The overview popup that is open: What's new, Quick help, Game status, Build status, Setup guide.
enum class OverviewPopup : uint8_t { WhatsNew, QuickHelp, GameStatus, BuildStatus, SetupGuide };

// The confirm modal's request: 0 to 5 stop the task of that kind, 6 to 8 the
// page resets, 9 loads a save profile over the current save.
enum class ConfirmAction : uint8_t { StopTask, ResetControls = 6, ResetGraphics, RestoreLowMemory, LoadProfile };
struct PendingConfirm {
  ConfirmAction action = ConfirmAction::StopTask;
  TaskKind kind = TaskKind::Detect;  // for StopTask
  std::string profile_name = {};     // for LoadProfile: the profile as listed
  std::filesystem::path profile_path = {};
};

struct ScreenshotPlan {
  std::filesystem::path path;
  bool taken = false;
  uint32_t frames = 0;
};

enum class DiagnosticsTab : uint8_t { Runtime, Recompilation, ActivityLog };

inline constexpr size_t kFrameTimeLimit = 900;
inline constexpr uint8_t kWarmupFrames = 30;

// How a task of one kind last failed, as the card that started it keeps it.
struct TaskFailure {
  std::string text;                          // the task's own failure text
  std::string step;                          // the failed step's label; empty when none is marked failed
  std::chrono::system_clock::time_point at;  // when it was harvested
  std::optional<std::filesystem::path> log;  // the task's log, when it had one
  bool cancelled = false;                    // stopped by the player: not a fault
};

struct LauncherApp {
  // --- settings
  Config config;
  std::string saved_config_text;  // compact JSON as last loaded or saved
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::string> data_folder_problem;  // why nothing can be kept there, found at start
  Clock::time_point last_autosave_check;
  Theme applied_theme = Theme::Velkin;

  // --- tasks and their results
  std::vector<TaskSlot> tasks;
  GameDataReport game_report;
  std::optional<std::filesystem::path> last_task_log;
  std::optional<TaskKind> last_task_log_kind;  // the kind whose log last_task_log is
  std::vector<std::string> last_task_lines;
  std::optional<std::filesystem::path> last_task_lines_log;  // the log those lines were written to
  std::optional<qv::boot::RunReport> boot_report;  // of the last boot test
  uint64_t last_run_ms = 0;                        // that run's elapsed time
  uint64_t pipeline_setting = 4000;  // the Recompilation page's slider; never saved
  bool boot_test_requested = false;
  bool build_engine_requested = false;
  bool play_after_repair = false;
  std::optional<std::filesystem::path> repair_package_path;  // the repair task's package when set
  std::optional<FoundBuild> reuse_offer;                     // offered on the Overview
  UpdateState update_state;
  bool updates_in_place = kUpdatesInPlace;  // whether this launcher can replace itself; else the release page
  std::optional<qv::SharedSlot<ReleaseCheckOutcome>> release_check_slot;  // while a check runs or is not collected
  std::optional<qv::SharedSlot<UpdateOutcome>> update_install_slot;       // the same for an install
  // The first lines of update-failed.txt, read at start on a worker; empty when there was none.
  std::optional<qv::SharedSlot<std::string>> update_failure_slot;
  bool update_installed = false;  // the swap script runs: the window closes
  std::optional<PipelineSummary> pipeline_report;  // of the last successful pipeline run
  // The steps of the last pipeline run as it left them, shown once it has ended.
  std::vector<TaskStep> last_pipeline_steps;
  // Its lines and their log, for the Recompilation page: a task that ends
  // later takes last_task_lines, not the pipeline's card.
  std::vector<std::string> last_pipeline_lines;
  std::optional<std::filesystem::path> last_pipeline_lines_log;
  // The last failure of each kind, by TaskKind; kept on the card that started
  // the task until the kind runs again.
  std::array<std::optional<TaskFailure>, kTaskKindCount> last_failure{};
  // The folder check: the paths its latest run was given, and a check asked
  // for while one ran, which runs once that one ends.
  std::optional<Paths> detect_paths;
  bool detect_again = false;
  ModsPageState mods_view;                         // never saved
  SavesState saves_view;                                // the Saves page's; never saved
  std::optional<ManageSavesState> manage_saves;    // open while present
  CheatsState cheats_view;                              // the Cheats page and its panels

  // --- the dependency snapshot's readers
  // Looked up at start-up and after each re-check, so that a page that draws
  // the checks needs no disk access: the carried tools folder (for the status
  // words) and whether winget is there to install with.
  std::optional<std::filesystem::path> carried_tools;
  bool winget = false;
  // Set by the re-check a page started once its result is in the snapshot.
  std::shared_ptr<std::atomic<bool>> dependency_recheck;

  // --- what the window shows
  std::vector<ActivityEntry> activity;
  std::vector<Toast> toasts;
  Page page = Page::Overview;
  std::optional<Page> drawn_page;
  std::optional<OverviewPopup> overview_popup;
  std::optional<PendingConfirm> pending_confirm;
  std::string report_note;                         // the Troubleshooter's description; never saved
  std::optional<std::filesystem::path> last_report_path;  // the bundle made last since start-up
  std::optional<size_t> binding_capture;  // a Controls binding waits for a key
  LogView log_view;                       // the Game Log viewer, docked or popped out
  DiagnosticsTab diagnostics_tab = DiagnosticsTab::Runtime;
  std::string diagnostics_filter;  // never saved
  std::optional<PadSettings> pad_tuning_cache;  // the Pad tuning card's [pad] values
  std::shared_ptr<qv::platform::PadSource> pad_source;  // the Controls page's pads; the host's when empty
  uint8_t rail_seen_page = 255;            // the page whose rail group was last opened; 255 none
  bool activity_pinned = false;
  bool guide_on_screen = false;  // the first-run guide was drawn last frame
  std::optional<Clock::time_point> activity_preview_until;
  // The instant the activity hub reads; tests set their own.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // The "Save data" card's emulator scan, kept across page changes.
  EmulatorScanCache emulator_scan;
  // Whole seconds since 1970, the stamp of save backups; tests set their own.
  std::function<int64_t()> unix_seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };

  // --- frame times, sampled after the first 30 frames
  std::deque<float> frame_times;
  std::optional<Clock::time_point> last_frame_at;
  uint8_t warmup_frames = 0;

  // --- unattended modes
  std::optional<Clock::time_point> tour_started;
  uint8_t tour_stage = 0;
  std::optional<ScreenshotPlan> screenshot;

  // --- the running game's window and the in-game menu (shell/game_window.h, pages/ingame.h)
  Clock::time_point game_check_at{};  // the last running-game check
  bool game_running = false;
  std::optional<uint32_t> game_pid;  // found by that check; the menu acts on it between checks
  bool game_window_styled = false;  // icon and title given to the window of game_window_pid
  uint32_t game_window_pid = 0;
  std::optional<float> game_fps;  // last written into the title
  uint64_t game_log_offset = 0;   // read position in ravk.log
  std::shared_ptr<std::atomic<bool>> presence_stop;
  std::optional<qv::platform::JoinableThread> presence_thread;
  bool ingame_menu_open = false;
  uint8_t overlay_tab = 0;  // OverlayTab
  bool game_paused = false;  // the menu suspended the game; cleared when it is gone
  bool stop_confirm = false;
  std::optional<Clock::time_point> game_capture_at;  // the capture of the game window
  std::optional<Clock::time_point> restart_play_at;  // Restart's Play, 600 ms after the stop
  bool f10_was_down = false, pad_combo_was_down = false;

  // --- requests to the window, read by the host after each frame
  bool close_requested = false;
  bool capture_requested = false;
  int exit_code = 0;  // the process's once the window has closed

  // The start-up stamp of the launcher's icon into the built game; joined
  // when the application goes, right after the workers are told to stop.
  qv::platform::JoinableThread icon_stamp;
  // The detached workers the application starts (start-up sweeps, the
  // release check, the game watch): told to stop first of all when it goes,
  // since what they would go on with belongs to an application that is gone.
  qv::platform::WorkerOwner workers;

  bool unattended() const { return tour_started || screenshot; }
};

// --- messages (UI thread) ---
void log_activity(LauncherApp& app, std::string text, Tone tone);
void log_activity_plain(LauncherApp& app, std::string_view text);
void show_toast(LauncherApp& app, std::string text, Tone tone);
void show_toast_str(LauncherApp& app, std::string_view text, Tone tone);
// Lasts 60 s and carries an action; no activity line.
void show_action_toast(LauncherApp& app, std::string text, Tone tone, ToastAction action);

// --- navigation ---
// Opens `page`, switching to the advanced interface for the advanced pages
// with a toast that says so (advanced_switch_text).
void open_page(LauncherApp& app, Page page);
std::string advanced_switch_text(Page page);

// --- tasks ---
// An engine build is not started while the snapshot names build tools that
// are missing: the player is told which and taken to Requirements.
void start_app_task(LauncherApp& app, TaskKind kind);
// "Building the game needs A, B and C first; Requirements shows how to install them."
std::string missing_tools_sentence(std::span<const std::string> names);
// What the log of such a refused build holds: each missing build tool with its
// install line and what its check found, then the build-tools scan's messages.
std::vector<std::string> missing_tools_log_lines(std::span<const DependencyCheck> checks,
                                                 std::span<const std::string> scan_problems);
bool task_running(const LauncherApp& app, TaskKind kind);
// Play (tarnwick/engine/play.h) on the application's tasks, settings and toasts.
void play_game(LauncherApp& app);
// The self-update's starters and the frame's poll are in tarnwick/app/update_slots.h.
void start_update_install(LauncherApp& app);

// --- the dependency snapshot ---
// Starts a detached re-check; the frame that sees it finished toasts the summary.
void start_dependency_recheck(LauncherApp& app);
// Every frame: repaints while nothing is known yet or a re-check runs.
void follow_dependency_checks(LauncherApp& app);

// --- the frame's parts, in app_update's order ---
void harvest_tasks(LauncherApp& app);
// The toast of a finished pipeline run, by what it measured: its text and tone.
std::pair<std::string, Tone> pipeline_finished_toast(const PipelineSummary& run);
void drain_game_notices(LauncherApp& app);
// `idle`: how long the window waited for input before this frame (left out of the figures).
void sample_frame_time(LauncherApp& app, Clock::time_point now, Clock::duration idle = {});
void settings_autosave(LauncherApp& app, Clock::time_point now);


}  // namespace tarnwick

/*
 * Draws the save data card and carries out what its buttons ask for: rescanning emulator saves,
 * importing one, and exporting the current save. save_data_card runs once per frame, first
 * collecting the outcome of finished work, then refreshing the scan if it is due, then drawing the
 * rows, which share one CardFrame. An import is only started here and runs on a worker, so its
 * result arrives through poll_save_work in a later frame. An export runs within the click and sets
 * the toast directly. Either way a toast makes the card drop its cached listing.
 */
#include "tarnwick/pages/saves_data.h"

#include <fmt/format.h>

#include "qv-core/files.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/pages/saves.h"
#include "tarnwick/pages/saves_manage.h"
#include "tarnwick/saves/save_profiles.h"
#include "tarnwick/data/file_tree.h"
#include "tarnwick/app/app.h"
#include "tarnwick/app/services.h"
#include "tarnwick/saves/save_work.h"
#include "tarnwick/toolchain/tool_run.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCloseGameFirst = "Close the game first";

// Runs in the calling frame and stores the owner with the result, so emulator_scan_due can tell
// when the list belongs to another title.
void rescan(EmulatorScanCache& cache, uint64_t owner, double now) {
  cache.saves = import_emulator_saves(owner);
  cache.key = owner;
  cache.last_scan = now;
}

// A button that explains itself on hover, also while disabled.
bool hinted_button(const Palette& p, std::string_view label, bool enabled, bool primary, std::string_view hint) {
  const ui::Response r = action_button(p, label, enabled, primary);
  if (!hint.empty()) ui::tooltip(r, hint);
  return r.clicked;
}

// Mostly references into save_data_card's arguments and locals, so it must not outlive that call
// or be handed to the worker. `running` is worked out once at the start of the frame and also
// covers a save write under way.
struct CardFrame {
  LauncherApp& app;
  const Palette& p;
  const fs::path& save_root;
  uint64_t owner;
  bool running;
  PendingToast& toast;
  WidgetServices& services;
};

// On a worker: the page shows its progress and takes its outcome (saves_page).
void import_from(CardFrame& c, const fs::path& source) {
  // `running` was read before the buttons were drawn, so work begun earlier in this frame isn't in
  // it. Asking again here keeps a second import from replacing the one in progress.
  if (save_work_busy(c.app.saves_view)) return;
  c.app.saves_view.work = start_save_import(source, c.save_root, c.owner, backup_stamp(c.app));
}

void emulator_scan_row(CardFrame& c, EmulatorScanCache& cache, const std::vector<EmulatorSave>& shown, double now) {
  ui::Row row(true);
  ui::label("Emulator saves", {ui::Family::Semibold, 13.0f, c.p.text});
  if (hinted_button(c.p, "Scan again", true, false, "Looks in Switch emulator save folders"))
    rescan(cache, c.owner, now);
  // The emptiness test comes first, so without saves the button isn't drawn and front() isn't
  // reached. Taking the first entry as the newest relies on the list being ordered newest first.
  if (!shown.empty() &&
      hinted_button(c.p, "Import newest", !c.running, true,
                    c.running ? kCloseGameFirst : "Imports the most recently written emulator save above"))
    import_from(c, shown.front().path);
}

void emulator_save_row(CardFrame& c, const EmulatorSave& save, size_t index) {
  ui::Row row(true);
  const ui::Response text = ui::label(emulator_save_text(save, file_time_ticks(fs::file_time_type::clock::now())),
                                      {ui::Family::Proportional, 13.0f, c.p.text_secondary});
  ui::tooltip(text, path_text(save.path));
  // Each row's button has the same label, so the index keeps their ImGui ids apart. The matching
  // PopID must run on every path.
  ImGui::PushID(int(index));
  if (hinted_button(c.p, "Import", !c.running, false, c.running ? kCloseGameFirst : std::string_view()))
    import_from(c, save.path);
  ImGui::PopID();
}

void folder_import_export_row(CardFrame& c, uint64_t current_files) {
  ui::Row row(true);
  if (hinted_button(c.p, "Import from folder…", !c.running, false, c.running ? kCloseGameFirst : std::string_view())) {
    // An empty result from the folder dialog leaves everything as it was.
    if (auto folder = c.services.choose_folder(
            "Choose a save folder: the title's folder, its account folder, or the old install's data\\save"))
      import_from(c, *folder);
  }
  if (action_button(c.p, "Export…", current_files != 0, false).clicked) {
    if (auto folder = c.services.choose_folder("Choose a folder to export the save into"))
      c.toast = export_current_save(c.save_root, c.owner, *folder);
  }
  open_folder_button(c.p, c.save_root);
}

}  // namespace

// Due at once when the owner changes, otherwise after more than 5 seconds: a scan at 10.0 is still
// fresh at 15.0 and due at 15.1.
bool emulator_scan_due(const EmulatorScanCache& cache, uint64_t owner, double now) {
  return cache.key != owner || now - cache.last_scan > 5.0;
}

// Matches exact lower-case names and passes any other through unchanged. In that case the view
// points into the caller's string, so it must not outlive it.
std::string_view shown_emulator_name(std::string_view emulator) {
  static constexpr std::pair<std::string_view, std::string_view> kShown[] = {
      {"eden", "Eden"}, {"lichii", "Lichii"}, {"fritchii", "Fritchii"}};
  for (const auto& [name, shown] : kShown)
    if (emulator == name) return shown;
  return emulator;
}

std::string emulator_save_text(const EmulatorSave& save, int64_t now_ticks) {
  return fmt::format("{}: {} files, {}", shown_emulator_name(save.emulator), save.files,
                     age_text(ticks_time(save.newest), *ticks_time(now_ticks)));
}

std::optional<std::chrono::system_clock::time_point> ticks_time(std::optional<int64_t> ticks) {
  if (!ticks) return std::nullopt;
  // The tick count that maps to the 1970 epoch, at ten ticks per microsecond. A value 10,000,000
  // above it becomes 1,000,000 microseconds, one second past the epoch; a remainder under ten
  // ticks is dropped.
  constexpr int64_t k1970 = 116'444'736'000'000'000;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::microseconds((*ticks - k1970) / 10)));
}

// Checks that there is something to export before touching the disk, so an empty save leaves no
// folder behind. The target is named after the title and must be new, which is what allows the
// cleanup after a failed copy.
std::pair<std::string, Tone> export_current_save(const fs::path& save_root, uint64_t owner, const fs::path& folder) {
  const auto failed = [](std::string why) { return std::pair{fmt::format("Export failed: {}", why), Tone::Error}; };
  const fs::path current = save_user_dir(save_root);
  if (tree_file_stats(current).files == 0) return failed("there is no Tarnwick save to export yet");
  const fs::path target = folder / title_id_text(owner);
  // Made here and now, so nothing already standing there is ever written into.
  std::error_code ec;
  const bool made = fs::create_directory(target, ec);
  if (!made) {
    std::error_code probe;
    // create_directory returns false without an error when the directory already exists, and with
    // one when something else is in the way or creation fails. symlink_status doesn't follow
    // links, so a dangling link also counts as existing. The separate `probe` keeps the first
    // error for the message below.
    if (!ec || fs::exists(fs::symlink_status(target, probe)))
      return failed(fmt::format("{} already exists; choose an empty folder", path_text(target)));
    return failed(fmt::format("creating {}: {}", path_text(target), ec.message()));
  }
  auto copied = copy_dir_tree(current, target);
  if (!copied) {
    // The folder is ours alone: a failed copy takes it away again.
    (void)qv::remove_tree(target);
    return failed(copied.error().text());
  }
  return {fmt::format("Exported {} save files to {}", *copied, path_text(target)), Tone::Success};
}

PendingToast save_data_card(LauncherApp& app, const Palette& p, const fs::path& save_root, uint64_t owner) {
  // An import this card started, once its worker is done (the page may have taken it already).
  PendingToast toast = poll_save_work(app.saves_view);
  ShellServices services(app);
  // A save write under way blocks another, as the running game does.
  CardFrame c{app, p, save_root, owner, app.game_running || save_work_busy(app.saves_view), toast, services};
  section_caption(p.accent, "Save data");
  ui::space(8);
  const uint64_t files = app.saves_view.listing.get(save_root).current_files;
  key_value_row(p, "Save folder", path_text(save_root));
  key_value_row(p, "Files", files == 0 ? std::string("none yet") : fmt::format("{}", files));
  key_value_row(p, "Title", title_id_text(owner));
  ui::space(6);

  EmulatorScanCache& cache = app.emulator_scan;
  // A clock set on the cache replaces ImGui's time, and the same `now` serves the due test and any
  // rescan in this frame.
  const double now = cache.clock ? cache.clock() : ImGui::GetTime();
  if (emulator_scan_due(cache, owner, now)) rescan(cache, owner, now);
  // This frame's rows and clicks work on a copy: a rescan or an import shows from the next frame.
  const std::vector<EmulatorSave> shown = cache.saves;
  emulator_scan_row(c, cache, shown, now);
  if (shown.empty())
    ui::label("No emulator saves for this game were found. Lichii, Fritchii and Eden use the yuzu NAND layout; a "
              "portable install can be picked with Import from folder.",
              {ui::Family::Proportional, 12.5f, p.text_muted});
  for (size_t i = 0; i < shown.size(); ++i) emulator_save_row(c, shown[i], i);
  ui::space(6);
  folder_import_export_row(c, files);
  ui::label("Importing moves the current save to the backups folder first; the source is only read.",
            {ui::Family::Proportional, 13.0f, p.text_secondary});
  if (toast) app.saves_view.listing.invalidate();  // an import or export ended: the current save may have changed
  return toast;
}

}  // namespace tarnwick

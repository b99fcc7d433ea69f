// The Saves page's pieces around the carousel and its cards below it: the
// card row, the navigation row, the selected profile's header and actions,
// Start here, Current save, Slots in the current save and Backups.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "qv-core/files.h"
#include "qv-core/utf8.h"
#include "qv-platform/open_folder.h"
#include "tarnwick/tasks/activity.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/pages/saves_data.h"
#include "tarnwick/pages/saves.h"
#include "tarnwick/pages/saves_manage.h"
#include "tarnwick/saves/portraits.h"
#include "tarnwick/saves/save_import.h"
#include "tarnwick/data/file_tree.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/grid.h"
#include "tarnwick/widgets/icons.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

using Kind = SavesAction::Kind;

// For the kinds that need no name or step: SavesAction::of leaves both blank, so Select and Step
// are built with select() and stepping() instead.
void set(ActionSlot& slot, Kind kind) { slot = SavesAction::of(kind); }

// The folder may not exist before the first save or backup, so it is made first. The error_code
// overload keeps a filesystem error from throwing, and opening is tried whether or not the
// creation worked.
void open_created(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  open_folder_or_say(folder);
}

// An empty stretch of the row.
void gap(float width, float height) { ui::allocate(ImVec2(width, height), ui::Sense::Hover); }

}  // namespace

// ---------------------------------------------------------------- the carousel

void saves_carousel(const Palette& p, const LauncherApp& app, const std::vector<ProfileCard>& cards, size_t centre,
                    const CarouselGeometry& g, const std::optional<std::string>& loaded, ActionSlot& action) {
  // carousel_section tests the mouse against a row height of 352 written out there, so a change to
  // kCentreH has to be made in both places or the wheel area no longer matches the cards.
  constexpr float kSideH = 258, kCentreH = 352;
  const size_t n = cards.size();
  // The index is not checked, so i must be below n. A click only fills the action slot; saves_page
  // applies it after the carousel is drawn, so the selection and centre stay the same for the
  // whole row.
  const auto profile_card = [&](size_t i, bool is_centre) {
    const ProfileCard& c = cards[i];
    const auto portrait = portrait_for_profile(app.config.profile_portraits, c);
    const ui::Response r = save_slot_view(p, c, portrait, is_centre, loaded == c.profile.name,
                                          is_centre ? g.centre : g.side, is_centre ? kCentreH : kSideH);
    if (r.clicked) action = SavesAction::select(c.profile.name);
  };
  const auto creation_card = [&](bool is_centre, float w, float h) {
    if (create_profile_card(p, is_centre, w, h).clicked) set(action, Kind::OpenCreate);
  };
  // Each gap is drawn as a stretch of its own, so the widths add up as carousel_geometry counted
  // them: for a profile with neighbours on both sides that is left, side, gap, centre, gap, side,
  // gap, spacer.
  ui::Row row(false, 0.0f);
  if (g.left > 0) gap(g.left, kSideH);
  // The first profile has no left neighbour. An empty stretch as wide as a side card takes its
  // place; without it the centre card would slide left, away from the navigation row placed under
  // it.
  if (centre >= 1) profile_card(centre - 1, false);
  else gap(g.side, kSideH);
  gap(g.gap, kSideH);
  // Position n, one past the last profile, stands for the creation card, as centre_index returns
  // it.
  if (centre == n) creation_card(true, g.centre, kCentreH);
  else profile_card(centre, true);
  gap(g.gap, kSideH);
  // With three profiles, centre 0 or 1 draws the next profile and then the small creation card,
  // centre 2 draws the creation card alone, and centre 3 draws nothing more because the creation
  // card is already in the middle. Writing centre + 1 < n also avoids n - 1, which would wrap
  // round for an empty list.
  if (centre + 1 < n) {
    profile_card(centre + 1, false);
    gap(g.gap, kSideH);
    creation_card(false, g.spacer, kSideH);
  } else if (centre < n) {
    // The last profile centred: the small creation card is its right
    // neighbour, one gap away as the left one is, not past an empty slot.
    creation_card(false, g.spacer, kSideH);
  }
}

// positions counts the creation card too, so three profiles give four. Both arrows stay enabled at
// the ends because apply_saves_action takes the step modulo that count: Previous from 0 gives (0 -
// 1 + 4) % 4 = 3, the creation card.
void carousel_nav_row(const Palette& p, size_t positions, size_t centre, float centre_mid, ActionSlot& action) {
  {
    // The row's width is known once drawn: the last frame's width places it.
    ImGuiStorage* memory = ImGui::GetStateStorage();
    const ImGuiID width_key = ImGui::GetID("carousel-nav-width");
    // The first frame finds no stored width and reads 0, so the row then starts at the middle
    // instead of being centred on it; the width stored below corrects that in the next frame.
    const float last_width = memory->GetFloat(width_key, 0.0f);
    ui::Row row;
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    // The row adds its item spacing after this space, so it is taken off here. With a middle of
    // 400, a width of 300 and a spacing of 8, the space is 242, the buttons start at 250 and their
    // middle is 400. In a narrow window the space stops at 0.
    ui::space(std::max(0.0f, centre_mid - last_width / 2 - spacing));
    const float left = row.next_x();
    if (action_button(p, "\u2039 Previous", positions > 1, false).clicked && positions > 1)
      action = SavesAction::stepping(-1);
    ui::space(4);
    {
      // The counter has a fixed width so that Next does not shift under the mouse when the text
      // grows, as from "9 OF 12" to "10 OF 12".
      ui::Column counter(86);
      const std::string text =
          positions > 1 ? fmt::format("{} OF {}", centre + 1, positions) : std::string("No profiles yet");
      const ImVec2 size = ui::text_size(ui::Family::Semibold, 12.0f, text);
      const float w = size.x;
      // Level with the buttons either side: their middle, not their top.
      ui::space(std::max(0.0f, (action_button_height() - size.y) / 2));
      ui::Row centred;
      // A text 50 points wide gets 18 points on its left; one wider than the column starts at the
      // left edge.
      ui::space(std::max(0.0f, (86 - w) / 2));
      ui::label(text, {ui::Family::Semibold, 12.0f, p.text_secondary, ui::Wrap::None});
    }
    ui::space(4);
    if (action_button(p, "Next \u203a", positions > 1, false).clicked && positions > 1)
      action = SavesAction::stepping(1);
    // Measured from the first button, not the row's start, so the leading space never feeds back
    // into the next frame's placing. The spacing after the last button is taken off as well.
    memory->SetFloat(width_key, row.next_x() - left - spacing);
  }
  ui::space(2);
  ui::label("Click a side card, scroll over the carousel, or use the arrows and left/right keys. Selecting a card "
            "never loads it.",
            {ui::Family::Proportional, 12.0f, p.text_muted});
}

void profile_header_row(const Palette& p, bool is_loaded, const ProfileCard& card, std::string_view status,
                        Tone tone) {
  ui::Row row;
  status_dot(p, is_loaded ? Tone::Success : Tone::Info);
  ui::label(card.profile.name, {ui::Family::Display, 19.0f, p.text, ui::Wrap::None});
  tone_badge(p, is_loaded ? "Currently loaded" : "Selected, not loaded", is_loaded ? Tone::Success : Tone::Plain);
  tone_badge(p, status, tone);
}

// The buttons only fill the action slot, and saves_page carries the action out after the section
// is drawn. can_load comes from carousel_section, which also requires a readable slot or an empty
// profile.
void profile_actions_row(const Palette& p, bool is_loaded, bool can_load, bool running, const ProfileCard& card,
                         ActionSlot& action) {
  ui::Row row(true);
  if (is_loaded) {
    // carousel_section passes can_load as false for the loaded profile, so this button shows the
    // state and does not start another load.
    const ui::Response r = action_button(p, "Loaded", can_load, true);
    ui::tooltip(r, running ? "Close the game first" : "This is already the save the game reads");
    if (r.clicked && can_load) set(action, Kind::Load);
  } else {
    const ui::Response r = action_button(p, "Load Profile", can_load, true);
    // running is asked first because it also makes can_load false; in the other order the tooltip
    // would blame the profile's saves for a wait that has nothing to do with them.
    if (running) ui::tooltip(r, "Close the game first");
    else if (!can_load) ui::tooltip(r, "This profile has no readable save. Use Manage Saves to inspect it.");
    if (r.clicked && can_load) set(action, Kind::Load);
  }
  // Manage Saves opens the profile's slot manager, a modal over the page.
  if (action_button(p, "Manage Saves", true, false).clicked) set(action, Kind::ManageSaves);
  if (action_button(p, "Duplicate", true, false).clicked) set(action, Kind::Duplicate);
  if (action_button(p, "Rename", true, false).clicked) set(action, Kind::Rename);
  // Stricter than loading: an empty profile can be loaded, but there is nothing in it to export.
  const bool exportable = card.slots.readable > 0;
  if (action_button(p, "Export Backup", exportable, false).clicked && exportable) set(action, Kind::Export);
  if (action_button(p, "Open Folder", true, false).clicked) set(action, Kind::OpenFolder);
  const ui::Response del = action_button(p, "Delete\u2026", true, false);
  ui::tooltip(del, "Moves the profile folder to Backups; the current save is not changed");
  // Nothing is moved yet: the action stores the profile's name in delete_request, and saves_page
  // then draws delete_profile_modal.
  if (del.clicked) set(action, Kind::Delete);
}

void creation_choice_panel(const Palette& p, ActionSlot& action) {
  ui::label("Create a separate playthrough", {ui::Family::Semibold, 14.0f, p.text});
  ui::Row row(true);
  if (action_button(p, "Create New Profile", true, true).clicked) set(action, Kind::OpenCreate);
  // Offered without looking for a save first: apply_saves_action counts the files in the current
  // save's folder and answers with a warning toast when there are none.
  if (action_button(p, "Keep current save as profile", true, false).clicked) set(action, Kind::KeepCurrentSave);
}

// ---------------------------------------------------------------- Start here

void start_here_card(const Palette& p, bool running, uint64_t current_files, const fs::path& save_root,
                     ActionSlot& action) {
  {
    ui::Row row;
    const ui::Response tile = ui::allocate(ImVec2(44, 44), ui::Sense::Hover);
    ui::fill_rect(ui::painter(), tile.rect, 10, with_alpha(p.accent, 20));
    paint_icon(Page::Saves, ui::painter(), ui::shrink(tile.rect, 11, 11, 11, 11), tone_color(p, Tone::Info));
    ui::space(10);
    ui::Column text;
    ui::label("No save profiles yet", {ui::Family::Display, 18.0f, p.text});
    ui::label("A profile keeps a whole playthrough separate: its slots, backups and edits. Make one from a fresh "
              "save, or keep the save that is already loaded.",
              {ui::Family::Proportional, 12.0f, p.text_secondary});
  }
  ui::space(10);
  {
    ui::Row row(true);
    if (action_button(p, "Create a profile", !running, true).clicked && !running) set(action, Kind::OpenCreate);
    // current_files comes from the page's listing, which may be older than the folder, so
    // apply_saves_action counts the files again before it opens the form.
    const bool can_keep = !running && current_files > 0;
    const ui::Response keep = action_button(p, "Keep current save", can_keep, false);
    ui::tooltip(keep, current_files > 0
                          ? "Copies the save the game currently reads into a new, independent profile"
                          : "There is no current save to keep yet. Play once, or import a save below.");
    if (keep.clicked && can_keep) set(action, Kind::KeepCurrentSave);
    if (action_button(p, "Saves folder", true, false).clicked) open_created(save_user_dir(save_root));
  }
  if (running) {
    ui::space(4);
    ui::label("Close the game before creating or loading a profile; it writes its save when it closes.",
              {ui::Family::Proportional, 11.0f, p.warning});
  }
  ui::space(5);
  ui::label("Importing from an emulator or a folder is available in the Save data section below.",
            {ui::Family::Proportional, 10.5f, p.text_muted});
}

// ---------------------------------------------------------------- Current save

std::string size_text(uint64_t bytes) {
  // 1572864 bytes give "1.5 MB" and 1025 bytes give "2 KB". An empty file shows "1 KB", and one
  // byte below the limit still shows "1024 KB".
  if (bytes >= 1048576) return fmt::format("{:.1f} MB", double(bytes) / 1048576.0);
  return fmt::format("{} KB", std::max<uint64_t>(1, (bytes + 1023) / 1024));
}

void open_folder_button(const Palette& p, const fs::path& folder) {
  if (action_button(p, "Open folder", true, false).clicked) open_created(folder);
}

void current_save_card(const Palette& p, const fs::path& account, const std::vector<SlotFile>& files,
                       const std::optional<std::string>& loaded) {
  ui::label("The game reads this folder", {ui::Family::Proportional, 12.0f, p.text_muted});
  const std::string shown = qv::utf8_lossy(account.string());
  const size_t chars = qv::utf8_length(shown);
  std::string line = shown;
  // Keeps the end of the path, which tells folders apart better than its start. For 120 characters
  // the first 25 are dropped and 95 stay, 96 with the ellipsis. The cut is at the byte length of
  // the dropped prefix, so a character of several bytes is not split. The tooltip has the whole
  // path.
  if (chars > 96) line = "\u2026" + std::string(shown.substr(qv::utf8_truncate(shown, chars - 95).size()));
  const ui::Response path = ui::label(line, {ui::Family::Monospace, 11.5f, p.text, ui::Wrap::Truncate});
  ui::tooltip(path, fmt::format("{}\naccount/{}", shown, kSaveUserId));
  ui::space(6);
  {
    ui::Row row;
    tone_badge(p, fmt::format("{} slots", files.size()), files.empty() ? Tone::Plain : Tone::Success);
    if (!files.empty()) {
      uint64_t total = 0;
      std::optional<int64_t> newest;
      for (const SlotFile& f : files) {
        total += f.size;
        // A slot without a time still counts towards the size but not the age; when no slot has
        // one, the age badge is left out.
        if (f.modified && (!newest || *f.modified > *newest)) newest = f.modified;
      }
      tone_badge(p, size_text(total), Tone::Plain);
      if (newest) tone_badge(p, age_text(ticks_time(newest)), Tone::Plain);
    }
    if (loaded) tone_badge(p, fmt::format("loaded: {}", *loaded), Tone::Info);
    // Reserves room for the button before it is drawn. The caption here has to stay the same as
    // the one in open_folder_button, or the button misses the right edge.
    row.align_right(ui::text_size(ui::Family::Semibold, 13.0f, "Open folder").x + 32);
    open_folder_button(p, account);
  }
  if (files.empty()) {
    ui::space(4);
    ui::label("No save here yet. Play once, or import one below.", {ui::Family::Proportional, 12.5f, p.warning});
  }
  ui::space(5);
  // resolve_selection leaves loaded empty when its candidate, the remembered profile or else the
  // one whose files match the current save, is not in the list.
  if (!loaded)
    ui::label("The current save is not one of the profiles. Keep it as a profile to make it part of the carousel.",
              {ui::Family::Proportional, 12.0f, p.text_muted});
}

// ---------------------------------------------------------------- Slots in the current save

void current_slots_card(const Palette& p, const fs::path& save_root, const std::vector<SlotFile>& files,
                        bool folder_there, LauncherApp& app, PendingToast& toast, bool running) {
  const fs::path account = save_user_dir(save_root);
  uint64_t total = 0;
  for (const SlotFile& f : files) total += f.size;
  const std::string where = fmt::format("The save the game reads is {}:", account.string());
  ui::tooltip(ui::label(where, {ui::Family::Proportional, 12.5f, p.text_muted, ui::Wrap::Truncate}), where);
  // Without the folder there is nothing to count: "0 slots, 1 KB" would
  // read as a save of one kilobyte.
  if (folder_there)
    ui::label(fmt::format("{} slot{}, {} in total.", files.size(), files.size() == 1 ? "" : "s", size_text(total)),
              {ui::Family::Proportional, 12.5f, p.text_muted});
  else
    ui::label("Nothing is there yet: the folder is made when a save is played or imported.",
              {ui::Family::Proportional, 12.5f, p.text_muted});
  if (files.empty()) ui::label("No save yet. Play the game or import a save below.", {.color = p.text_muted});
  if (files.empty()) return;
  SavesState& s = app.saves_view;
  // One grid for all rows: names of different lengths would otherwise push
  // each row's buttons to a place of their own.
  ui::Grid grid(p, {.identity = "Slots", .columns = 4, .spacing = ImVec2(18, 6)});
  for (const SlotFile& f : files) {
    // The rows repeat the same button captions, so the path gives each row's widgets ids of their
    // own.
    ImGui::PushID(f.path.string().c_str());
    const std::string name = qv::utf8_lossy(f.path.filename().string());
    grid.next_cell();
    ui::label(name, {ui::Family::Monospace, 13.0f, p.text, ui::Wrap::None});
    grid.next_cell();
    ui::label(fmt::format("{}, {}", size_text(f.size), age_text(ticks_time(f.modified))),
              {ui::Family::Proportional, 13.0f, p.text_muted, ui::Wrap::None});
    grid.next_cell();
    // One slot is open at a time, and it may have been opened elsewhere, such as from Manage
    // Saves, so the row compares paths instead of remembering its own click.
    const bool editing = s.open_slot && same_path(s.open_slot->slot.path, f.path);
    if (editing) {
      action_button(p, "Editing", false, false);
    } else if (action_button(p, "Edit", true, false).clicked) {
      // Edit stays available while running is set, since editor_card hands running on to the slot
      // inspector. That card comes later in the same frame.
      if (auto opened = load_slot_summary(app, f.path); !opened)
        toast = {{fmt::format("{}: {}", name, opened.error().text()), Tone::Error}};
    }
    grid.next_cell();
    const ui::Response move = action_button(p, "Move to backups", !running, false);
    ui::tooltip(move, "The game offers a new game in this slot again; the file is kept in the backups folder");
    if (move.clicked && !running) {
      if (auto moved = backup_slot_file(save_root, f.path, unix_time_text())) {
        // The open slot may be the file just moved, so the editor is closed rather than left on a
        // path that is gone. files still lists the slot for the rest of this loop; the toast makes
        // saves_page drop the listing at the end of the frame.
        s.open_slot.reset();
        toast = {{fmt::format("Moved {} to {}", name, moved->string()), Tone::Success}};
      } else {
        toast = {{fmt::format("Could not move {}: {}", name, moved.error().text()), Tone::Error}};
      }
    }
    ImGui::PopID();
  }
}

// ---------------------------------------------------------------- Backups

namespace {

// Installs the backup as the current save, then compares the two and undoes the change if they
// differ. The page's state is touched only after the comparison succeeds, so a failure leaves the
// selection and the editor as they were.
void restore_backup(const SaveProfile& backup, const fs::path& save_root, uint64_t owner, SavesState& s,
                    PendingToast& toast) {
  const auto fail = [&](std::string_view why) {
    toast = {{fmt::format("Could not restore {}: {}", backup.name, why), Tone::Error}};
  };
  auto installed = install_save_tree(backup.path, save_root, owner, unix_time_text());
  if (!installed) return fail(installed.error().text());
  if (!save_matches_profile(backup.path, save_root)) {
    // The copy that failed the comparison is cleared away to free the path for the earlier save.
    // The removal's own result is not reported; if the rename back fails, the message names the
    // folder where the earlier save still lies.
    const fs::path account = save_user_dir(save_root);
    (void)qv::remove_tree(account);
    if (installed->previous)
      if (auto back = qv::rename_no_replace(*installed->previous, account); !back)
        return fail(fmt::format("the restored backup did not match its files; the previous save could not be put "
                                "back and is in {}",
                                installed->previous->string()));
    return fail("the restored backup did not match its files; the previous save was put back");
  }
  // All three described the replaced save. resolve_selection prefers a remembered loaded_profile
  // to a content match, so the old name would stay marked as loaded. The card cache is keyed by
  // the profile list alone, so it must be dropped for the match to be worked out again.
  s.open_slot.reset();
  s.loaded_profile.reset();
  s.profile_cards.reset();
  const std::string suffix = installed->previous
                                 ? fmt::format("; the save it replaced is in {}", installed->previous->string())
                                 : std::string();
  toast = {{fmt::format("Restored {} ({} files){}", backup.name, installed->files, suffix), Tone::Success}};
}

}  // namespace

void backups_card(const Palette& p, const std::vector<SaveProfile>& backups, bool running, PendingToast& toast,
                  const fs::path& save_root, uint64_t owner, SavesState& state) {
  if (backups.empty())
    ui::label("No whole-save backups yet. Importing a save or loading a profile keeps the save it replaces here.",
              {ui::Family::Proportional, 12.5f, p.text_muted});
  for (const SaveProfile& b : backups) {
    ImGui::PushID(b.name.c_str());
    ui::Row row;
    {
      ui::Column text;
      // A moved-aside save is named by the second it was moved: show that as a date.
      if (const auto stamped = stamped_name(b.name))
        ui::tooltip(ui::label(stamped->rest.empty() ? stamped->when : fmt::format("{} · {}", stamped->when, stamped->rest),
                              {ui::Family::Monospace, 12.5f, p.text, ui::Wrap::None}),
                    fmt::format("Folder: {}", b.name));
      else
        ui::label(b.name, {ui::Family::Monospace, 12.5f, p.text, ui::Wrap::None});
      ui::label(fmt::format("{} files, {}", b.files, age_text(ticks_time(b.newest))),
                {ui::Family::Proportional, 12.0f, p.text_muted});
    }
    // The button's width is worked out before it is drawn, so that Restore ends at the right edge
    // whatever the length of the backup's name.
    row.align_right(action_button_width("Restore", false));
    const ui::Response r = action_button(p, "Restore", !running, false);
    ui::tooltip(r, "Makes this backup the current save; the save it replaces is kept in the backups folder");
    // The restore runs at once, inside the loop. backups belongs to the page's listing, which is
    // not read again before the next frame, so b and the rows after it stay valid.
    if (r.clicked && !running) restore_backup(b, save_root, owner, state, toast);
    ImGui::PopID();
  }
  ui::space(4);
  if (action_button(p, "Open backups folder", true, false).clicked) open_created(save_root / "backups");
}

}  // namespace tarnwick

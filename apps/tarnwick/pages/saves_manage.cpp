/*
 * Draws the dialog that manages one profile's slot files and carries out what its buttons ask for.
 * The driver moves the dialog's state out of the application, refreshes the slot list when it is
 * missing, and hands the body a frame object that joins state, listing and settings. The rows
 * mostly record wishes in that frame; backup, restore, export, move and open run after the
 * drawing, so the list being drawn does not change under the loop. Their outcome goes into the
 * state's status line, which the body shows on the next frame. Putting the state back keeps the
 * dialog open, and leaving it out closes it.
 */
#include "tarnwick/pages/saves_manage.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/utf8.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/pages/saves.h"
#include "tarnwick/pages/saves_data.h"
#include "tarnwick/saves/portraits.h"
#include "tarnwick/saves/save_load.h"
#include "tarnwick/app/app.h"
#include "tarnwick/app/services.h"
#include "tarnwick/toolchain/tool_run.h"
#include "tarnwick/data/file_tree.h"
#include "tarnwick/data/tree_copy.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/modal.h"
#include "tarnwick/widgets/text.h"
#include "tarnwick/widgets/text_field.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// Shared by the stored label and the drawn title, so a saved label is not shortened again by the
// title's character limit.
constexpr size_t kLabelChars = 48;
// Indexed by the slot's kind, with the last name standing in for larger values.
constexpr std::string_view kKindNames[] = {"Autosave", "Manual save", "Other save data"};

// Copies `from` into a file created at `to` (never replacing anything); a
// failed copy removes what it made.
qv::Result<void> copy_to_new_file(const fs::path& from, const fs::path& to) {
  // The source is read whole before anything is created, so an unreadable source leaves no empty
  // file at the target.
  const qv::Bytes bytes = QV_TRY(qv::read_file(from));
  // A taken name returns from here, ahead of the removal below, so a file that was already there
  // is not deleted by the cleanup.
  qv::CreatedFile out = QV_TRY(qv::create_exclusive(to));
  auto written = out.write_all(bytes);
  // Syncing waits for a complete write, and the close below runs in either case. A close error
  // counts only when nothing failed earlier, so the caller sees the first cause.
  if (written) written = out.sync();
  auto closed = out.close();
  if (written && !closed) written = std::unexpected(std::move(closed).error());
  if (!written) {
    // Removal comes after the close because Windows can refuse to delete a file that is still
    // open. Its own error is dropped in favour of the one that led here.
    std::error_code ec;
    fs::remove(to, ec);
  }
  return written;
}

void rule(const Palette& p) {
  ui::Response r = ui::allocate(ImVec2(ui::avail_width(), 1), ui::Sense::Hover);
  const float y = r.rect.GetCenter().y;
  ui::line(ui::painter(), ImVec2(r.rect.Min.x, y), ImVec2(r.rect.Max.x, y), 1.0f, p.border);
}

}  // namespace

// ---------------------------------------------------------------- texts and slot work

std::string backup_stamp(const LauncherApp& app) {
  // A clock before 1970 gives "0", which keeps a minus sign out of the backup names.
  const int64_t seconds = app.unix_seconds();
  return seconds < 0 ? std::string("0") : fmt::format("{}", seconds);
}

std::string slot_facts_line(const SlotListing& slot) {
  // Presence decides for the optional values, so a gold amount of zero is still listed, while a
  // unit count of zero is left out. With no parts the result is empty, and the row then ends after
  // the age.
  std::vector<std::string> parts;
  if (slot.gold) parts.push_back(fmt::format("Gold {}", format_thousands(*slot.gold)));
  if (slot.renown) parts.push_back(fmt::format("Renown {}", format_thousands(*slot.renown)));
  if (slot.unit_count != 0) parts.push_back(fmt::format("{} units", slot.unit_count));
  if (slot.tagged_bytes[2]) parts.push_back(fmt::format("Difficulty {}", *slot.tagged_bytes[2]));
  if (slot.tagged_bytes[0]) parts.push_back(fmt::format("Playthrough {}", *slot.tagged_bytes[0]));
  if (slot.user_data_entries) parts.push_back(fmt::format("{} flags", format_thousands(*slot.user_data_entries)));
  return fmt::format("{}", fmt::join(parts, "  "));
}

std::string slot_label(const std::map<std::string, std::string, std::less<>>& labels, const SlotListing& slot) {
  auto it = labels.find(slot.relative_name);
  return it != labels.end() ? it->second : slot.relative_name;
}

std::optional<size_t> marked_portrait(const std::optional<std::string>& current) {
  if (!current) return std::nullopt;
  // Only the stored key is folded to lower case, so the table's keys must be lower case themselves
  // to match.
  const auto ascii_lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < kPortraits.size(); ++i) {
    const std::string_view key = kPortraits[i].key;
    // An empty key ends the table. The picker stops at the same place, so the index returned here
    // fits the cards it draws.
    if (key.empty()) break;
    // The lengths must agree first, because this form of std::equal takes no end for the second
    // range and would read past a shorter stored key.
    if (key.size() == current->size() &&
        std::equal(key.begin(), key.end(), current->begin(), [&](char a, char b) { return a == ascii_lower(b); }))
      return i;
  }
  return std::nullopt;
}

void store_slot_label(std::map<std::string, std::string, std::less<>>& labels, const std::string& relative_name,
                      std::string_view text) {
  // Trimming comes before the cut, so leading blanks do not use up the 48 characters. Text made of
  // blanks alone becomes empty and drops the entry, after which slot_label falls back to the file
  // name.
  const std::string label(qv::utf8_truncate(qv::trim_whitespace(text), kLabelChars));
  if (label.empty())
    labels.erase(relative_name);
  else
    labels[relative_name] = label;
}

std::pair<std::string, Tone> back_up_slot(const fs::path& save_root, std::string_view profile, const fs::path& slot,
                                          std::string_view stamp) {
  // A path without a file name still needs something for the last part of the backup's name.
  const std::string name = slot.has_filename() ? qv::utf8_lossy(path_text(slot.filename())) : std::string("slot");
  const fs::path backups = save_root / "backups";
  std::error_code ec;
  fs::create_directories(backups, ec);
  if (ec) return {fmt::format("creating the backups folder: {}", ec.message()), Tone::Error};
  // Two backups within one second share a stamp: the later one takes the next free name.
  const std::string base = fmt::format("{}-{}-{}", stamp, profile, name);
  // With stamp 1700000000, profile "Run A" and file "x.sav", the first try is "1700000000-Run
  // A-x.sav".
  fs::path target = backups / text_path(base);
  // The first pass tries the plain name. If it is taken, n is 2 and the next try ends in " (2)",
  // then " (3)". The exclusive create does the test itself, so there is no gap between checking a
  // name and claiming it.
  for (uint32_t n = 2;; ++n) {
    auto copied = copy_to_new_file(slot, target);
    if (copied) return {fmt::format("Backed up to {}", path_text(target)), Tone::Success};
    // Another name helps only when this one is taken; other errors, such as a full disk, end the
    // loop at once. The limit is met after " (10000)" has failed too.
    if (!qv::already_exists(copied.error()) || n > 10'000)
      return {fmt::format("copying {} to {}: {}", path_text(slot), path_text(target), copied.error().message()),
              Tone::Error};
    target = backups / text_path(fmt::format("{} ({})", base, n));
  }
}

std::pair<std::string, Tone> restore_slot(const fs::path& slot) {
  // Listed before the present content is set aside below, so the copy made in this call cannot be
  // picked as the one to restore. The last entry of the list is the source.
  const std::vector<fs::path> candidates = list_slot_backups(slot);
  if (candidates.empty()) return {"this slot has no backup to restore", Tone::Error};
  const fs::path& source = candidates.back();
  const auto parts = split_slot_path(slot);
  if (!parts) return {"that slot has no file name", Tone::Error};
  std::error_code ec;
  // The slot must exist, since its content is kept before it is replaced. symlink_status looks at
  // the entry itself rather than at a link's target.
  if (!fs::exists(fs::symlink_status(slot, ec))) return {fmt::format("{} is not there to back up", path_text(slot)), Tone::Error};

  const auto beside = [&](std::string_view suffix) { return parts->folder / text_path(parts->name + std::string(suffix)); };
  const auto present = [](const fs::path& p) {
    std::error_code e;
    return fs::exists(fs::symlink_status(p, e));
  };
  // Plain ".bak" is used only when neither ".bak" nor ".orig" is there. With ".bak" and ".bak1"
  // present the copy becomes ".bak2"; with ".orig" alone it becomes ".bak1".
  fs::path keep = beside(".bak");
  if (present(keep) || present(beside(".orig"))) {
    for (uint32_t n = 1;; ++n) {
      keep = beside(fmt::format(".bak{}", n));
      if (!present(keep)) break;
    }
  }
  // This must succeed before the slot is touched, or the replaced content would be lost. The copy
  // is exclusive, so a file that takes the name after the search stops the restore instead of
  // being overwritten.
  if (auto kept = copy_to_new_file(slot, keep); !kept)
    return {fmt::format("copying {} to {}: {}", path_text(slot), path_text(keep), kept.error().message()), Tone::Error};
  // Through a temporary beside the slot: a failed copy leaves the slot whole.
  if (const std::error_code e = copy_file_replacing(source, slot))
    return {fmt::format("restoring {}: {}", path_text(source), e.message()), Tone::Error};
  const auto name_of = [](const fs::path& p) { return path_text(p.has_filename() ? p.filename() : p); };
  return {fmt::format("Restored {}; the copy it replaced is {}", name_of(source), name_of(keep)), Tone::Success};
}

std::optional<std::pair<std::string, Tone>> export_slot_copy(const fs::path& slot, WidgetServices& services) {
  const std::string proposed = slot.has_filename() ? path_text(slot.filename()) : std::string();
  const auto chosen = services.choose_save_file("Export save slot", proposed);
  // A cancelled dialog yields no message, and the driver then leaves the earlier status line in
  // place.
  if (!chosen) return std::nullopt;
  if (const std::error_code e = copy_file_replacing(slot, *chosen))
    return std::pair{fmt::format("Could not export the slot: {}", e.message()), Tone::Error};
  return std::pair{fmt::format("Exported to {}", path_text(*chosen)), Tone::Success};
}

// ---------------------------------------------------------------- body

void manage_saves_header_row(ManageSavesFrame& f) {
  ui::Row row(false);
  // With no profile loaded the optional is empty and equals no name, so the badge stays away.
  if (f.loaded_profile == f.profile.name) tone_badge(f.palette, "Currently loaded", Tone::Success);
  open_folder_button(f.palette, f.profile.path);
}

void portrait_picker(ManageSavesFrame& f) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 4));
  {
    // The inner block ends the row before the style is popped, so the spacing holds for the whole
    // row.
    ui::Row row(true, 6);
    // Holds no value when nothing is stored or the stored key names no portrait; the "Automatic"
    // card is then marked, and the comparisons with i below are false.
    const std::optional<size_t> marked = marked_portrait(f.current_portrait);
    if (portrait_card(f.palette, std::nullopt, !marked, "Automatic").clicked)
      f.portrait = {PortraitRequest::Kind::Clear, {}};
    for (size_t i = 0; i < kPortraits.size() && !kPortraits[i].key.empty(); ++i) {
      const std::string key(kPortraits[i].key);
      if (portrait_card(f.palette, key, marked == i, kPortraits[i].display_name).clicked)
        f.portrait = {PortraitRequest::Kind::Set, key};
    }
  }
  ImGui::PopStyleVar();
}

namespace {

void slot_row_title(const ManageSavesFrame& f, const SlotListing& slot, std::string_view label) {
  const Palette& p = f.palette;
  // Within the details column: the title is cut to it and the badges wrap
  // under a long one, so nothing pushes the row's buttons aside.
  ui::Row row(true);
  // Two limits apply: the label is cut by character count, then the drawn text is cut to the
  // column's width.
  const ui::Response title =
      ui::label(ellipsize(label, kLabelChars), {ui::Family::Semibold, 13.5f, p.text, ui::Wrap::Truncate});
  // Shows what the title may hide: the file name when a label replaces it, otherwise the uncut
  // name.
  ui::tooltip(title, label != slot.relative_name ? fmt::format("File: {}", slot.relative_name) : std::string(label));
  // The clamp keeps a kind beyond the table on "Other save data" instead of reading past its end.
  tone_badge(p, kKindNames[std::min<size_t>(size_t(slot.kind), 2)], Tone::Plain);
  // The order matters: matching checksums win, a slot that decodes without them gets the milder
  // badge, and "Unreadable" is left for the rest.
  if (slot.checksums_ok)
    tone_badge(p, "Readable", Tone::Success);
  else if (slot.decoded)
    ui::tooltip(tone_badge(p, "Checksum off", Tone::Info),
                "The slot reads, but its checksums do not match its bytes: the game may refuse it");
  else
    tone_badge(p, "Unreadable", Tone::Error);
}

void slot_row_details(const ManageSavesFrame& f, const SlotListing& slot, std::string_view label,
                      std::string_view facts) {
  const Palette& p = f.palette;
  slot_row_title(f, slot, label);
  const std::string facts_text(qv::trim_whitespace(facts));
  const std::string age = age_text(ticks_time(slot.modified));
  // Without facts the line ends after the age.
  ui::label(facts_text.empty() ? fmt::format("{} · {}", size_text(slot.size), age)
                               : fmt::format("{} · {} · {}", size_text(slot.size), age, facts_text),
            {ui::Family::Proportional, 12.0f, p.text_muted});
  if (!slot.problems.empty())
    ui::label(fmt::format("{}", fmt::join(slot.problems, "; ")), {ui::Family::Proportional, 12.0f, p.warning});
}

void slot_row_actions(ManageSavesFrame& f, const SlotListing& slot, bool restorable) {
  const Palette& p = f.palette;
  // The buttons have the same captions in each row, so the slot's relative name is pushed to tell
  // their ids apart. Giving both ends of the text means it needs no terminating zero.
  ImGui::PushID(slot.relative_name.data(), slot.relative_name.data() + slot.relative_name.size());
  // Nothing is moved yet: this marks the slot, and the body then draws the confirmation under its
  // row.
  if (action_button(p, "Remove", true, false).clicked) f.state.pending = path_text(slot.path);
  if (action_button(p, "Rename", true, false).clicked) {
    // The editor starts from the label now shown, which is the file name when none was saved. A
    // rename begun on another slot is replaced, as there is one editing field.
    f.state.editing = slot.relative_name;
    f.state.label_text = slot_label(f.state.labels, slot);
  }
  if (action_button(p, "Export", true, false).clicked) f.requests.export_to = slot.path;
  // A slot without a backup keeps Restore's place, so the buttons after it
  // line up from row to row.
  if (!restorable) ui::space(action_button_width("Restore", false));
  else if (action_button(p, "Restore", true, false).clicked) f.requests.restore = slot.path;
  if (action_button(p, "Backup", true, false).clicked) f.requests.back_up = slot.path;
  // A slot that did not decode keeps its button but disabled, so the columns still line up.
  if (action_button(p, "Inspect", slot.decoded, false).clicked) f.requests.open = slot.path;
  ImGui::PopID();
}

}  // namespace

void slot_row(ManageSavesFrame& f, const SlotListing& slot, std::string_view label, std::string_view facts,
              bool restorable) {
  // The six buttons keep one line and one column from row to row: beside the
  // details when the row holds both, else on a line of their own under them.
  // A row that wrapped button by button would break them across lines.
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  // Six buttons have five gaps between them. The names below must match those drawn by
  // slot_row_actions, or the reserved width is wrong.
  float actions = 5 * spacing;
  for (const char* name : {"Remove", "Rename", "Export", "Restore", "Backup", "Inspect"})
    actions += action_button_width(name, false);
  // The details need at least 220 px. With 8 px spacing and buttons of 60 px, the actions take 5 *
  // 8 + 6 * 60 = 400, so the one-line form starts at 220 + 8 + 400 = 628 px.
  if (ui::avail_width() < 220 + spacing + actions) {
    slot_row_details(f, slot, label, facts);
    ui::Row row(false);
    slot_row_actions(f, slot, restorable);
    return;
  }
  ui::Row row(false);
  {
    // The details take what the buttons leave: in the same example, a row of 700 px gives them 700
    // - 400 - 8 = 292 px.
    ui::Column details(ui::avail_width() - actions - spacing);
    slot_row_details(f, slot, label, facts);
  }
  row.align_right(actions);
  slot_row_actions(f, slot, restorable);
}

void slot_label_editor(ManageSavesFrame& f, const SlotListing& slot) {
  const Palette& p = f.palette;
  ui::label("Display name", {ui::Family::Proportional, 12.0f, p.text_muted});
  ui::Row row(false);
  // The text being typed lives in the dialog's state, so it lasts from frame to frame and reaches
  // the labels only through "Save name".
  ui::text_field(p, f.state.label_text, {.name = "Display name", .hint = {}, .width = 260});
  if (action_button(p, "Save name", true, true).clicked) {
    store_slot_label(f.state.labels, slot.relative_name, f.state.label_text);
    // The settings hold a copy of the label map under the profile's name, so it is written again
    // after the change.
    f.app.config.slot_names[f.profile.name] = f.state.labels;
    f.state.editing.reset();
  }
  // The part after ## follows Dear ImGui's rule for ids: it is not displayed, but it sets this
  // button apart from the confirmation's Cancel, which can be open on the same slot.
  if (action_button(p, "Cancel##label", true, false).clicked) f.state.editing.reset();
}

void slot_remove_confirm(ManageSavesFrame& f, const SlotListing& slot) {
  const Palette& p = f.palette;
  ui::label("Move this slot to Backups? The game will offer a new save there.",
            {ui::Family::Proportional, 13.0f, p.warning});
  ui::Row row(false);
  // The mark set by Remove stays until the driver has moved the file, so after a failed move the
  // confirmation is still there for another try.
  if (action_button(p, "Confirm remove", true, true).clicked) f.requests.move = slot.path;
  if (action_button(p, "Cancel##remove", true, false).clicked) f.state.pending.reset();
}

void manage_saves_body(ManageSavesFrame& f) {
  const Palette& p = f.palette;
  manage_saves_header_row(f);
  ui::space(4);
  ui::label("Carousel portrait", {ui::Family::Semibold, 12.0f, p.text_muted});
  portrait_picker(f);
  ui::space(4);
  const auto [badge, badge_tone] = profile_status_text(f.summary, f.empty_profile);
  status_row(p, badge_tone, badge, "Actual files in this profile. Unknown files are kept, never tidied away.");
  // Set by the driver after an earlier frame's drawing, so an outcome appears one frame after its
  // button was pressed.
  if (f.state.status) {
    ui::space(4);
    ui::label(f.state.status->first, {ui::Family::Proportional, 13.0f, tone_color(p, f.state.status->second)});
  }
  rule(p);
  // Taken from the frame's summary, not from the state's list, which the driver may drop once the
  // drawing is done.
  const std::vector<SlotListing>& slots = f.summary.slots;
  for (size_t i = 0; i < slots.size(); ++i) {
    const SlotListing& slot = slots[i];
    // The restorable flags run parallel to the slots by index. The bounds test treats a slot
    // without a flag as having no backup.
    slot_row(f, slot, slot_label(f.state.labels, slot), slot_facts_line(slot),
             i < f.state.restorable.size() && f.state.restorable[i]);
    if (f.state.editing == slot.relative_name) {
      slot_label_editor(f, slot);
      ui::label("This label is not written into the game save; the file keeps its name.",
                {ui::Family::Proportional, 12.0f, p.text_muted});
    }
    // Keyed by slot: in the frame a second Remove is pressed, both rows draw a confirmation.
    if (f.state.pending && same_path(text_path(*f.state.pending), slot.path)) {
      ui::IdScope id(slot.relative_name);
      slot_remove_confirm(f, slot);
    }
    rule(p);
  }
  if (slots.empty()) {
    ui::space(12);
    hint_card(p, "This profile has no save files yet", "Load it as a fresh playthrough, then create a save in the game.");
    ui::space(6);
    // Needs a stopped game and a folder that counts as an empty profile; a folder that merely
    // lacks slots is not enough.
    if (action_button(p, "Load as a fresh playthrough", !f.running && f.empty_profile, true).clicked) {
      // Unlike the slot actions this runs inside the body. The dialog closes whether the load
      // worked or not, so the message travels as the page's toast instead of the status line.
      const LoadMessage m =
          load_profile(f.app.saves_view, f.save_root, f.profile, f.owner, f.loaded_profile, f.running);
      f.toast = std::pair{m.text, m.tone};
      f.close = true;
    }
  }
}

// ---------------------------------------------------------------- driver

float snap_px(float v) { return float(std::round(double(v) * 32.0) / 32.0); }

// The width is rounded to 1/32 px first: 1000.02 * 32 is 32000.64, which rounds to 32001 and gives
// 1000.03125. A 600 px screen then leaves a 560 px panel.
float manage_panel_width(float screen_width) { return modal_panel_width(snap_px(screen_width), 780.0f); }

void manage_saves_modal(LauncherApp& app, const Palette& p, const fs::path& save_root, const SaveIdTables& ids,
                        bool running, PendingToast& toast) {
  if (!app.manage_saves) return;
  // The state is taken out for the whole frame, so an early return below closes the dialog without
  // further work.
  ManageSavesState state = std::move(*app.manage_saves);
  app.manage_saves.reset();

  // Read anew on each frame the dialog is open, which is how a profile that has vanished is
  // noticed. The vector must outlive the frame object, which refers to one of its elements.
  const std::vector<SaveProfile> profiles = list_profiles(save_root);
  const auto listed = std::find_if(profiles.begin(), profiles.end(),
                                   [&](const SaveProfile& s) { return s.name == state.profile; });
  if (listed == profiles.end()) {
    show_toast(app, "That profile is no longer there", Tone::Warning);
    return;
  }
  const SaveProfile& profile = *listed;
  const uint64_t owner = saves_owner_id(app);
  // Work on the slot files is done only when the list was dropped or the flags no longer fit it.
  // Resetting state.slots is therefore the way to ask for a reload on the next frame.
  if (!state.slots || state.restorable.size() != state.slots->size()) {
    if (!state.slots) state.slots = load_save_slot(profile.path, ids);
    state.restorable.clear();
    for (const SlotListing& slot : *state.slots) state.restorable.push_back(!list_slot_backups(slot.path).empty());
  }
  const ProfileSlots summary = summarise_slots(*state.slots);
  std::optional<std::string> current;
  // A lookup with find adds no entry, so merely showing the dialog does not store a portrait
  // setting.
  if (auto it = app.config.profile_portraits.find(profile.name); it != app.config.profile_portraits.end())
    current = it->second;
  const std::string subtitle =
      fmt::format("{} · {} files · portrait follows the newest save unless you choose one.", path_text(profile.path),
                  profile.files);

  // The frame refers to locals of this function and must not outlive it. The folder is tested for
  // emptiness only when the summary has no slots.
  ManageSavesFrame f{.app = app,
                     .profile = profile,
                     .palette = p,
                     .state = state,
                     .summary = summary,
                     .empty_profile = summary.slots.empty() && is_empty_profile(profile.path),
                     .current_portrait = current,
                     .running = running,
                     .toast = toast,
                     .save_root = save_root,
                     .owner = owner,
                     .loaded_profile = app.saves_view.loaded_profile,
                     .portrait = {},
                     .requests = {},
                     .close = false};
  const float width = manage_panel_width(ImGui::GetMainViewport()->Size.x);
  bool close_control = false;
  show_modal(p, {.id = "manage-saves", .max_width = width, .title = profile.name, .subtitle = subtitle},
             [&] { manage_saves_body(f); }, {}, close_control);
  bool closing = close_control || f.close;
  // Escape counts in the same frame, next to the modal's own close control and the body's request.
  for (const gui::KeyPress& k : gui::GuiContext::current().key_presses())
    if (k.key == gui::kKeyEscape) closing = true;

  // The requests, in this order; `status` keeps the last outcome.
  if (f.portrait.kind == PortraitRequest::Kind::Clear) app.config.profile_portraits.erase(profile.name);
  if (f.portrait.kind == PortraitRequest::Kind::Set) app.config.profile_portraits[profile.name] = f.portrait.key;
  // Opening a slot hands over to the editor and skips the requests below. If it fails, the error
  // becomes the status, the dialog stays and the others still run.
  bool opened = false;
  if (f.requests.open) {
    if (auto done = load_slot_summary(app.saves_view, ids, *f.requests.open)) {
      app.saves_view.editor_scroll_pending = true;
      show_toast(app, "Opened the slot in the editor", Tone::Info);
      opened = closing = true;
    } else {
      state.status = std::pair{done.error().text(), Tone::Error};
    }
  }
  if (!opened) {
    // One stamp serves both the backup and the move, so their names agree when both happen in a
    // frame.
    const std::string stamp = backup_stamp(app);
    if (f.requests.back_up) state.status = back_up_slot(save_root, profile.name, *f.requests.back_up, stamp);
    if (f.requests.restore) {
      state.status = restore_slot(*f.requests.restore);
      // The slot now has other content and a new copy beside it, so facts and restore flags are
      // read again. After a failure the list is kept.
      if (state.status->second == Tone::Success) state.slots.reset();
    }
    if (f.requests.export_to) {
      ShellServices services(app);
      if (auto exported = export_slot_copy(*f.requests.export_to, services)) state.status = std::move(*exported);
    }
    if (f.requests.move) {
      if (auto moved = backup_slot_file(save_root, *f.requests.move, stamp)) {
        // A successful move ends the confirmation and drops both the slot list and the page's
        // cards, which would still show the moved file.
        state.pending.reset();
        state.slots.reset();
        app.saves_view.profile_cards.reset();
        state.status = std::pair{fmt::format("Moved slot to {}", path_text(*moved)), Tone::Success};
      } else {
        state.status = std::pair{moved.error().text(), Tone::Error};
      }
    }
  }
  // Every frame, the closing one too: an open and close alone still stores the (empty) map.
  app.config.slot_names[profile.name] = state.labels;
  if (!closing) app.manage_saves = std::move(state);
}

}  // namespace tarnwick

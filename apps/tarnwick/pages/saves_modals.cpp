// The Saves page's create, rename and delete modals: their bodies and
// footers, and what a confirmation does. Each form is taken out of the
// application while it is drawn and put back unless the modal closed.

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "qv-core/files.h"
#include "qv-core/utf8.h"
#include "tarnwick/mods/mods.h"
#include "tarnwick/pages/saves.h"
#include "tarnwick/saves/save_load.h"
#include "tarnwick/data/file_tree.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/app/services.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/modal.h"
#include "tarnwick/widgets/text_field.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// Compares names exactly, letter case included; exists_here is what catches a clash on a file
// system that folds case.
bool listed(const std::vector<SaveProfile>& profiles, std::string_view name) {
  return std::ranges::any_of(profiles, [&](const SaveProfile& p) { return p.name == name; });
}
// The pointer leads into the given vector, so it holds only while that vector lives and is not
// changed. It is null when no profile has the name.
const SaveProfile* find_profile(const std::vector<SaveProfile>& profiles, std::string_view name) {
  for (const SaveProfile& p : profiles)
    if (p.name == name) return &p;
  return nullptr;
}

bool exists_here(const fs::path& p) {
  // Looks at the entry itself, so a link with a missing target counts as present. So does an entry
  // whose state cannot be read: only a definite "not found" gives false, and the callers then
  // refuse rather than write onto it.
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

SaveProfile profile_of(const fs::path& folder) {
  // Builds the record from the disk after a rename: the folder's name becomes the profile's name,
  // and the file count and newest time are taken afresh.
  const TreeStats stats = tree_file_stats(folder);
  return {qv::utf8_lossy(folder.filename().string()), folder, stats.files, stats.newest};
}

// A radio choice: a ring, a dot when chosen, the label; true when clicked.
bool radio_choice(const Palette& p, std::string_view label, bool chosen) {
  // The ring and its gap take the first 24 px and the label's measured width is added, so the
  // words can be clicked as well as the ring.
  const float h = 20, w = 24 + ui::text_size(ui::Family::Proportional, 13.0f, label).x;
  const ui::Response r = ui::allocate(ImVec2(w, h), ui::Sense::Click);
  ui::record(r, gui::Role::Option, label, gui::Action::Click, true, {}, chosen);
  ui::pointing_hand(r);
  ImDrawList* dl = ui::painter();
  const ImVec2 c(r.rect.Min.x + 8, r.rect.GetCenter().y);
  // The ring takes the accent colour on hover too, but the dot needs a real choice. `chosen` is
  // the value from before this click, so a clicked row gets its dot on the next frame.
  ui::stroke_circle(dl, c, 7, 1.4f, chosen || r.hovered ? p.accent : p.border_strong);
  if (chosen) ui::fill_circle(dl, c, 3.5f, p.accent);
  ui::paint_text(dl, ImVec2(r.rect.Min.x + 24, c.y), ui::Family::Proportional, 13.0f, p.text, label);
  return r.clicked;
}

// The Duplicate source: a combo of the listed names.
void source_combo(const std::vector<SaveProfile>& profiles, std::optional<std::string>& source) {
  // Must be the same text that BeginCombo is given below, so that both arrive at the same id.
  const ImGuiID combo_id = ImGui::GetID("##duplicate-source");
  const bool requested = gui::GuiContext::current().tree().take_request(combo_id);
  // BeginCombo derives its popup's id from the combo's id in this way. Opening it beforehand lets
  // the list appear in the same frame, as if the box had been clicked.
  if (requested) ImGui::OpenPopupEx(ImHashStr("##ComboPopup", 0, combo_id));
  ImGui::SetNextItemWidth(260);
  const std::string shown = source.value_or("choose a profile");
  if (ImGui::BeginCombo("##duplicate-source", shown.c_str())) {
    for (const SaveProfile& prof : profiles) {
      const bool marked = source == prof.name;
      const bool picked = ImGui::Selectable(prof.name.c_str(), marked);
      ui::Response row;
      row.rect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
      row.id = ImGui::GetItemID();
      // The request is asked for first, so it is used up even when the row was also picked by
      // mouse. A request does not pass through Selectable, so the popup is closed by hand.
      if (gui::GuiContext::current().tree().take_request(row.id) || picked) {
        source = prof.name;
        ImGui::CloseCurrentPopup();
      }
      ui::record(row, gui::Role::Option, prof.name, gui::Action::Click, true, {}, marked);
    }
    ImGui::EndCombo();
  }
  // Recorded with the list open or shut, under the id asked about at the top, so a click request
  // for the box is found there on the next call.
  ui::Response box;
  box.rect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  box.id = combo_id;
  ui::record(box, gui::Role::Button, "Source", gui::Action::Click, true, shown);
}

// What the body tells the modal: whether the form is complete, which gates the footer's button and
// key, and whether the folder dialog is wanted.
struct CreateOutputs {
  bool can_create = false;
  bool choose_folder = false;
};

CreateOutputs create_profile_body(const Palette& p, CreateProfileForm& form, const std::vector<SaveProfile>& profiles,
                                  const fs::path& save_root) {
  CreateOutputs out;
  static constexpr std::pair<CreateMode, std::string_view> kModes[] = {
      {CreateMode::Empty, "Empty profile"},
      {CreateMode::Duplicate, "Duplicate an existing profile"},
      {CreateMode::Import, "Import a profile backup or a save folder"},
      {CreateMode::KeepCurrent, "Save the current save as a profile"},
  };
  for (const auto& [mode, label] : kModes) {
    // A click changes the mode alone. The name, source and folder stay in the form, so switching
    // back finds them as they were.
    if (radio_choice(p, label, form.mode == mode)) form.mode = mode;
    if (mode == CreateMode::Empty)
      ui::label("Starts with no save. Loading it gives the game a fresh save slot to create on its next play.",
                {ui::Family::Proportional, 12.0f, p.text_muted});
    ui::space(4);
  }
  ui::space(6);
  ui::label("Profile name", {ui::Family::Semibold, 13.0f, p.text});
  ui::text_field(p, form.name, {.name = "Profile name", .hint = "Run A, before the choice", .width = 260});
  // Checked after the field has taken this frame's typing, so the messages and the button match
  // the text on screen.
  const auto valid = validate_profile_name(form.name);
  const bool taken = valid && listed(profiles, *valid);
  // A blank field gets no message, so a fresh form does not open with a complaint.
  if (!qv::trim_whitespace(form.name).empty()) {
    if (!valid)
      ui::label(valid.error().text(), {ui::Family::Proportional, 12.0f, p.error});
    else if (taken)
      ui::label("That profile name is already in the carousel.", {ui::Family::Proportional, 12.0f, p.warning});
  }
  if (form.mode == CreateMode::Duplicate) {
    ui::space(6);
    ui::label("Source", {ui::Family::Proportional, 12.0f, p.text_muted});
    source_combo(profiles, form.source);
  }
  if (form.mode == CreateMode::Import) {
    ui::space(6);
    {
      ui::Row row;
      // The click is only noted here; the modal opens the dialog after its drawing is finished.
      out.choose_folder = action_button(p, "Choose folder", true, false).clicked;
      ui::label(form.import_folder ? qv::utf8_lossy(form.import_folder->string()) : "No folder chosen",
                {ui::Family::Proportional, 12.0f, p.text_muted, ui::Wrap::None});
    }
    ui::label("The folder is validated before it is added. Its source is never changed.",
              {ui::Family::Proportional, 12.0f, p.text_muted});
  }
  // Left by an earlier failed attempt. It stays until another folder is chosen or a new attempt
  // replaces it.
  if (form.error) {
    ui::space(6);
    error_card(p, *form.error);
  }
  const bool ok = valid && !taken;
  switch (form.mode) {
    case CreateMode::Empty: out.can_create = ok; break;
    // The source must still be listed: a profile that went away after it was chosen disables
    // Create.
    case CreateMode::Duplicate: out.can_create = ok && form.source && listed(profiles, *form.source); break;
    case CreateMode::Import: out.can_create = ok && form.import_folder.has_value(); break;
    // The save folder's files are counted only in this mode and only once the name is usable,
    // since the test runs on each frame drawn.
    case CreateMode::KeepCurrent: out.can_create = ok && tree_file_stats(save_user_dir(save_root)).files > 0; break;
  }
  return out;
}

// An empty profile: the folder and its marker made in the staging and renamed
// in whole, never over an existing one (under any letter case the file
// system folds), so a kill leaves no profile without its marker.
qv::Result<SaveProfile> create_empty_profile(const fs::path& save_root, const std::string& name) {
  const fs::path folder = save_root / "profiles" / name;
  // Catches what the profile list may not show, such as a plain file with that name or a folder
  // that differs only in letter case where the system folds it.
  if (exists_here(folder)) return qv::fail("there is already a profile called {}", name);
  // The function given here fills the staged folder. An error from it is returned as the result,
  // so a half-made folder does not become the profile.
  return stage_profile(save_root, name, "profile creation", std::nullopt, [](const fs::path& staged) -> qv::Result<void> {
    std::error_code ec;
    fs::create_directories(staged, ec);
    if (ec) return qv::fail("creating {}: {}", staged.string(), ec.message());
    auto marker = qv::create_exclusive(staged / std::string(kEmptyProfileMarker));
    // The text is 23 bytes long with its newline: 8 + 1 + 5 + 1 + 7 + 1. The literal's closing
    // zero is left out.
    qv::Result<void> written =
        marker ? marker->write_all(std::span(reinterpret_cast<const uint8_t*>("Tarnwick empty profile\n"), 23))
               : qv::Result<void>(std::unexpected(marker.error()));
    // Closing can report a late write error, so it counts as part of the writing. After a failed
    // write the first error is kept.
    if (written && marker) written = marker->close();
    if (!written) return qv::fail("writing the profile marker: {}", written.error().text());
    return {};
  });
}

qv::Result<SaveProfile> create_by_mode(CreateMode mode, const CreateProfileForm& form, const std::string& name,
                                       const std::vector<SaveProfile>& profiles, const fs::path& save_root,
                                       uint64_t owner) {
  // The form's conditions are tested again here, so a missing choice comes back as an error the
  // form can show instead of an empty optional being read.
  switch (mode) {
    case CreateMode::Duplicate: {
      const SaveProfile* source = form.source ? find_profile(profiles, *form.source) : nullptr;
      if (!source) return qv::fail("choose a profile to duplicate");
      return duplicate_profile(save_root, source->path, name);
    }
    case CreateMode::Import:
      if (!form.import_folder) return qv::fail("choose a backup folder to import");
      return create_profile(save_root, name, *form.import_folder, owner);
    case CreateMode::KeepCurrent: {
      if (tree_file_stats(save_user_dir(save_root)).files == 0) return qv::fail("there is no current save to keep yet");
      // A failure returns its error from here. Success carries no profile record, so the profiles
      // are listed again to find the new one.
      QV_TRY(keep_save_as_profile(save_root, name, unix_time_text()));
      const auto again = list_profiles(save_root);
      const SaveProfile* made = find_profile(again, name);
      if (!made) return qv::fail("the profile was written but could not be listed");
      // Returned by value, because the pointer leads into the local list that ends with this
      // block.
      return *made;
    }
    // Leaves the switch for the call below it, so each mode ends in a return.
    case CreateMode::Empty:
      break;
  }
  return create_empty_profile(save_root, name);
}

template <typename Map>
void carry_entry(Map& map, const std::string& from, const std::string& to, bool keep_source) {
  // Without an entry under the old name nothing happens, and whatever is stored under the new name
  // stays.
  auto it = map.find(from);
  if (it == map.end()) return;
  // Copied out first, as erasing destroys the value and inserting could move it. With equal names
  // and no kept source, the entry is erased and put back unchanged. An entry left from an earlier
  // profile called `to` is overwritten.
  auto value = it->second;
  if (!keep_source) map.erase(it);
  map.insert_or_assign(to, std::move(value));
}

}  // namespace

void create_profile_modal(LauncherApp& app, const Palette& p, const std::vector<SaveProfile>& profiles,
                          const fs::path& save_root, uint64_t owner) {
  SavesState& s = app.saves_view;
  // Call this only while create_form holds a value, as it is read without a test. It is cleared at
  // once, so each path that should keep the modal open has to put it back.
  CreateProfileForm form = std::move(*s.create_form);
  s.create_form.reset();
  CreateOutputs out;
  std::optional<CreateMode> submitted;
  bool cancel = false, close = false;
  show_modal(
      p, {"create-profile", 540, "Create profile", "An independent copy of the whole save folder."},
      [&] { out = create_profile_body(p, form, profiles, save_root); },
      [&] {
        ui::Row row;
        // The default key works without the button and does not know that it is disabled, so
        // can_create is tested again below. The footer relies on the body having filled `out`
        // first.
        const bool create = action_button(p, "Create", out.can_create, true).clicked || ui::default_action_key();
        if (create && out.can_create) submitted = form.mode;
        if (action_button(p, "Cancel", true, false).clicked) cancel = true;
      },
      close);
  // The folder dialog runs between frames of the form. Cancelling it keeps the earlier folder; a
  // new choice also clears the old error, which may have been about that folder.
  if (out.choose_folder) {
    ShellServices services(app);
    if (auto folder = services.choose_folder("Choose a profile backup, an old save folder, or a folder holding the "
                                             "contents of 000")) {
      form.import_folder = *folder;
      form.error.reset();
    }
  }
  if (!submitted) {
    // With no button pressed the form goes back for the next frame. Cancel, the close control and
    // Escape leave it out, which closes the modal and drops what was typed.
    if (!(cancel || close || escape_pressed())) s.create_form = std::move(form);
    return;
  }
  // The name is validated once more to get its accepted form, which is used from here on instead
  // of the raw text.
  const auto name = validate_profile_name(form.name);
  qv::Result<SaveProfile> made = name ? (listed(profiles, *name)
                                             ? qv::Result<SaveProfile>(qv::fail("there is already a profile called {}", *name))
                                             : create_by_mode(*submitted, form, *name, profiles, save_root, owner))
                                      : qv::Result<SaveProfile>(std::unexpected(name.error()));
  if (!made) {
    // The whole form returns with the error, so the name and choices are still there for another
    // try.
    form.error = made.error().text();
    s.create_form = std::move(form);
    return;
  }
  // A duplicate takes over the slot labels and the portrait choice, while the source keeps its
  // own. The key is the name the new profile really got.
  if (*submitted == CreateMode::Duplicate && form.source) {
    carry_entry(app.config.slot_names, *form.source, made->name, true);
    carry_entry(app.config.profile_portraits, *form.source, made->name, true);
  }
  s.selected_profile = made->name;
  s.creation_selected = false;
  // The cached cards do not include the new profile, so they are dropped to be built again.
  s.profile_cards.reset();
  show_toast(app, fmt::format("Created profile {}", made->name), Tone::Success);
}

void rename_profile_modal(LauncherApp& app, const Palette& p, const std::vector<SaveProfile>& profiles,
                          const fs::path& save_root) {
  SavesState& s = app.saves_view;
  // As with the create form, rename_form must hold a value on entry, and putting it back is what
  // keeps the modal open.
  RenameProfileForm form = std::move(*s.rename_form);
  s.rename_form.reset();
  bool rename = false, cancel = false, close = false;
  show_modal(
      p, {"rename-profile", 460, "Rename profile", fmt::format("Rename {} without touching its save files.", form.current)},
      [&] {
        ui::text_field(p, form.text, {.name = "New name", .hint = "New name", .width = 360});
        if (form.error) {
          ui::space(6);
          error_card(p, *form.error);
        }
      },
      [&] {
        // After the body, so the field's edit of this frame counts.
        const std::string_view trimmed = qv::trim_whitespace(form.text);
        // Blank text and the unchanged name leave the button off. Surrounding blanks do not count
        // as a change.
        const bool can_rename = !trimmed.empty() && trimmed != form.current;
        ui::Row row;
        const bool pressed = action_button(p, "Rename", can_rename, true).clicked || ui::default_action_key();
        // The default key can fire while the button is disabled, hence the second test.
        if (pressed && can_rename) rename = true;
        if (action_button(p, "Cancel", true, false).clicked) cancel = true;
      },
      close);
  if (!rename) {
    if (!(cancel || close || escape_pressed())) s.rename_form = std::move(form);
    return;
  }
  // Puts the form back with its message. It moves the form away, so each use must return straight
  // after it.
  const auto fail = [&](std::string text) {
    form.error = std::move(text);
    s.rename_form = std::move(form);
  };
  const auto name = validate_profile_name(form.text);
  if (!name) return fail(name.error().text());
  if (*name != form.current && listed(profiles, *name)) return fail(fmt::format("there is already a profile called {}", *name));
  const SaveProfile* old = find_profile(profiles, form.current);
  if (!old) return;  // gone: the modal closes without a message
  // The folder's name may differ from the accepted name, and it is what the profile is called
  // afterwards. The disk is therefore checked for the folder's name, not only the list for the
  // typed one.
  const std::string folder = safe_folder_name(*name);
  if (folder.empty()) return fail("a profile needs a name");
  SaveProfile renamed = *old;
  // When the folder's name comes out as the present one, nothing moves on disk and the steps below
  // leave the settings as they were.
  if (folder != form.current) {
    const fs::path target = save_root / "profiles" / folder;
    if (exists_here(target)) return fail(fmt::format("there is already a profile called {}", folder));
    // Never onto a folder that appeared since the check (POSIX rename replaces an empty one).
    if (auto moved = qv::rename_no_replace(old->path, target); !moved)
      return fail(fmt::format("renaming the profile: {}", moved.error().message()));
    // Read back from the new place, since the old record still holds the former name and path.
    renamed = profile_of(target);
  }
  const std::string& n = renamed.name;
  // Labels and portrait are stored by profile name, so they must follow the rename or the profile
  // would appear to lose them. This waits for the folder's move, so a failed rename leaves the
  // settings alone.
  carry_entry(app.config.slot_names, form.current, n, false);
  carry_entry(app.config.profile_portraits, form.current, n, false);
  // The loaded and selected marks are kept by name too, and would otherwise point at a profile
  // that no longer exists.
  if (s.loaded_profile == form.current) s.loaded_profile = n;
  if (s.selected_profile == form.current) s.selected_profile = n;
  s.profile_cards.reset();
  show_toast(app, fmt::format("Renamed {} to {}", form.current, n), Tone::Success);
}

void delete_profile_modal(LauncherApp& app, const Palette& p, const fs::path& save_root) {
  SavesState& s = app.saves_view;
  // delete_request must hold a name on entry. It is cleared here and set again below only while
  // the question is still open.
  const std::string name = std::move(*s.delete_request);
  s.delete_request.reset();
  bool confirm = false, cancel = false, close = false;
  show_modal(
      p, {"delete-profile", 480, "Move profile to Backups?", fmt::format("Remove {} from the carousel.", name)},
      [&] {
        ui::label("The profile folder is moved to Backups, not deleted. The current save is not changed, so this "
                  "cannot remove the save the game is reading.",
                  {ui::Family::Proportional, 13.0f, p.text_secondary});
      },
      [&] {
        ui::Row row;
        // There is nothing to fill in, so the button is always enabled and the default key
        // confirms without a further test.
        if (action_button(p, "Move to Backups", true, true).clicked || ui::default_action_key()) confirm = true;
        if (action_button(p, "Cancel", true, false).clicked) cancel = true;
      },
      close);
  if (!confirm) {
    if (!(cancel || close || escape_pressed())) s.delete_request = name;
    return;
  }
  // Listed only after the confirmation, so the path comes from the disk as it is now. If the
  // profile has gone meanwhile, the modal closes without a message.
  const auto profiles = list_profiles(save_root);
  const SaveProfile* profile = find_profile(profiles, name);
  if (!profile) return;
  std::error_code ec;
  // An existing backups folder is no error here. A real failure stops before the profile is
  // touched, and the request is not put back, so the toast carries the reason.
  fs::create_directories(save_root / "backups", ec);
  if (ec) return show_toast(app, fmt::format("Could not remove the profile: {}", ec.message()), Tone::Error);
  // Two moves in one second meet one name: the later one takes " (2)", " (3)" ...
  auto moved = rename_to_free_name(profile->path, save_root / "backups" / fmt::format("{}-profile-{}", unix_time_text(), name));
  // Leaving here on failure keeps labels, portrait and marks, because the profile is still in its
  // place.
  if (!moved) return show_toast(app, fmt::format("Could not remove the profile: {}", moved.error().message()), Tone::Error);
  app.config.slot_names.erase(name);
  app.config.profile_portraits.erase(name);
  // The current save itself is not touched; it just no longer counts as coming from a listed
  // profile.
  if (s.loaded_profile == name) s.loaded_profile.reset();
  s.selected_profile.reset();
  s.profile_cards.reset();
  // Names the place really used, which can carry a number when the first name was taken.
  show_toast(app, fmt::format("Moved profile {} to {}", name, moved->string()), Tone::Success);
}

}  // namespace tarnwick

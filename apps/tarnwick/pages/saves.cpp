// The Saves page's frame: the profile list and its card cache, the loaded
// profile and the carousel's centre, the action of the frame, the cards below
// the carousel and the modals, in the order the page draws them.
//
// Index: owner id and tables | card cache and selection | geometry | actions | the frame

#include "tarnwick/pages/saves.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "qv-platform/open_folder.h"
#include "tarnwick/tasks/activity.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/engine/play.h"
#include "tarnwick/gamedata/checks.h"
#include "tarnwick/gamedata/known_dump.h"
#include "tarnwick/pages/save_editor.h"
#include "tarnwick/pages/saves_data.h"
#include "tarnwick/pages/saves_manage.h"
#include "tarnwick/saves/portraits.h"
#include "tarnwick/saves/save_names.h"
#include "tarnwick/data/file_tree.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/app/services.h"
#include "tarnwick/saves/save_work.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/text_field.h"
#include "qv-core/utf8.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// GLFW's arrow keys.
constexpr int kKeyRight = 262, kKeyLeft = 263, kKeyPadEnter = 335;
// Points the carousel reads from one wheel notch: a notch steps one card.
constexpr float kWheelPoints = 32.0f;
// Looking for the game walks the system's process list: the page looks again
// after this long, and at once in a frame with input, which is when a button
// may act on the answer.
constexpr double kRunningRecheckSeconds = 0.25;
constexpr double kNamesRecheckSeconds = 2.0;

bool key_pressed(int key) {
  for (const gui::KeyPress& k : gui::GuiContext::current().key_presses())
    if (k.key == key) return true;
  return false;
}

// A card of the page: its caption in the accent colour, 8 points, the body.
void saves_card(const Palette& p, std::string_view heading, const std::function<void()>& body) {
  section_card(p, heading, [&](std::string_view h) {
    section_caption(p.accent, h);
    ui::space(8);
    body();
  });
}

bool input_this_frame() {
  const ImGuiIO& io = ImGui::GetIO();
  for (int b = 0; b < ImGuiMouseButton_COUNT; ++b)
    if (io.MouseClicked[b] || io.MouseReleased[b] || io.MouseDown[b]) return true;
  gui::GuiContext& gui = gui::GuiContext::current();
  return !gui.key_presses().empty() || io.InputQueueCharacters.Size > 0 || gui.tree().has_request();
}

bool game_running_now(SavesState& s) {
  const double now = ImGui::GetTime();
  if (!s.running_checked_at || input_this_frame() || now - *s.running_checked_at >= kRunningRecheckSeconds ||
      now < *s.running_checked_at) {
    s.running = find_game_process().has_value();
    s.running_checked_at = now;
  }
  return s.running;
}

const ProfileCard* card_named(const std::vector<ProfileCard>& cards, const std::optional<std::string>& name) {
  if (!name) return nullptr;
  for (const ProfileCard& c : cards)
    if (c.profile.name == *name) return &c;
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- owner id and tables

uint64_t saves_owner_id(const LauncherApp& app) {
  if (app.game_report.save_owner_id) return *app.game_report.save_owner_id;
  if (app.game_report.control_nacp)
    if (auto id = read_save_owner_id(*app.game_report.control_nacp)) return *id;
  return game_program_id();
}

std::shared_ptr<const SaveIdTables> load_save_id_names(LauncherApp& app) {
  SavesState& s = app.saves_view;
  // Where the names come from is looked at now and then, not every frame;
  // the tables are read again only when that changed.
  const double now = ImGui::GetTime();
  if (s.id_names && s.id_names_checked_at && now >= *s.id_names_checked_at &&
      now - *s.id_names_checked_at < kNamesRecheckSeconds)
    return s.id_names;
  s.id_names_checked_at = now;
  auto source = find_game_data_names(app.data_dir, app.game_report.romfs, app.game_report.package_in_place());
  if (!s.id_names || source != s.id_names_source) {
    s.id_names = std::make_shared<const SaveIdTables>(scan_game_data_names(source));
    s.id_names_source = std::move(source);
    s.profile_cards.reset();  // their slot summaries were named from the old tables
  }
  return s.id_names;
}

qv::Result<void> load_slot_summary(LauncherApp& app, const fs::path& slot) {
  const auto ids = load_save_id_names(app);
  return load_slot_summary(app.saves_view, *ids, slot);
}

// ---------------------------------------------------------------- card cache and selection

namespace {

ProfileCardCache read_profile_cards(const std::vector<SaveProfile>& profiles, const fs::path& save_root,
                                    const SaveIdTables& ids, uint64_t signature) {
  ProfileCardCache cache;
  cache.signature = signature;
  for (const SaveProfile& prof : profiles) {
    ProfileCard card{prof, summarise_slots(load_save_slot(prof.path, ids)), is_empty_profile(prof.path)};
    if (!cache.content_match && save_matches_profile(prof.path, save_root)) cache.content_match = prof.name;
    cache.cards.push_back(std::move(card));
  }
  return cache;
}

// Until the worker's cards come, each profile shows the card it had last
// time, or a bare one.
ProfileCardCache stand_in_cards(const std::vector<SaveProfile>& profiles, const ProfileCardCache* known,
                                uint64_t signature) {
  ProfileCardCache cache;
  cache.signature = signature;
  if (known) cache.content_match = known->content_match;
  for (const SaveProfile& prof : profiles) {
    const ProfileCard* had = nullptr;
    if (known)
      for (const ProfileCard& c : known->cards)
        if (c.profile.name == prof.name) had = &c;
    cache.cards.push_back(had ? ProfileCard{prof, had->slots, had->empty} : ProfileCard{prof, {}, false});
  }
  return cache;
}

void refresh_card_cache(SavesState& s, const std::vector<SaveProfile>& profiles, const fs::path& save_root,
                        const std::shared_ptr<const SaveIdTables>& ids) {
  if (s.cards_awaited && !s.card_work.pending()) {
    if (const auto got = s.card_work.latest()) s.profile_cards = *got;
    s.cards_awaited = false;
  }
  const uint64_t sig = profile_list_signature(profiles);
  if (s.profile_cards && s.profile_cards->signature == sig) return;
  s.card_work.request([profiles, save_root, ids, sig] {
    return std::make_shared<const ProfileCardCache>(read_profile_cards(profiles, save_root, *ids, sig));
  });
  const auto known = s.card_work.latest();
  if (!s.card_work.pending() && known) {
    s.profile_cards = *known;
    s.cards_awaited = false;
  } else {
    s.profile_cards = stand_in_cards(profiles, s.profile_cards ? &*s.profile_cards : known.get(), sig);
    s.cards_awaited = true;
  }
}

void resolve_selection(SavesState& s, const std::vector<SaveProfile>& profiles) {
  const auto listed = [&](const std::optional<std::string>& name) {
    return name && std::ranges::any_of(profiles, [&](const SaveProfile& p) { return p.name == *name; });
  };
  const std::optional<std::string> candidate = s.loaded_profile ? s.loaded_profile : s.profile_cards->content_match;
  s.loaded_profile = listed(candidate) ? candidate : std::nullopt;
  if (profiles.empty()) {
    s.creation_selected = true;
    s.selected_profile.reset();
  } else if (!s.creation_selected && !listed(s.selected_profile)) {
    s.selected_profile = s.loaded_profile ? s.loaded_profile : std::optional<std::string>(profiles.front().name);
  }
}

size_t centre_index(const SavesState& s) {
  const auto& cards = s.profile_cards->cards;
  if (s.creation_selected) return cards.size();
  for (size_t i = 0; i < cards.size(); ++i)
    if (s.selected_profile && cards[i].profile.name == *s.selected_profile) return i;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- geometry

CarouselGeometry carousel_geometry(float available, float item_spacing, bool creation_centred) {
  CarouselGeometry g;
  g.width = std::max(320.0f, available);
  g.gap = std::max(8.0f, item_spacing);
  g.centre = std::min(340.0f, std::max(270.0f, 0.42f * g.width));
  g.side = std::min(178.0f, std::max(104.0f, (g.width - g.centre - 2 * g.gap) * 0.5f));
  g.spacer = std::min(118.0f, std::max(92.0f, 0.62f * g.side));
  // What the row draws: side, centre, side and the small creation card, a gap
  // between each; the creation card centred is the row's last card. An empty
  // spacer before the centre card would leave a hole the width of the
  // creation card between the first two cards, so there is none.
  const float full = 2 * g.side + g.centre + g.spacer + 3 * g.gap;
  if (full > g.width) g.side = std::max(72.0f, g.side - (full - g.width) / 2);
  g.row = creation_centred ? g.centre + 2 * (g.gap + g.side) : 2 * g.side + g.centre + g.spacer + 3 * g.gap;
  g.left = std::max(0.0f, (g.width - g.row) / 2);
  g.centre_mid = g.left + g.side + g.gap + g.centre / 2;
  return g;
}

// ---------------------------------------------------------------- actions

void apply_saves_action(LauncherApp& app, const SavesAction& action, const fs::path& save_root, uint64_t owner,
                        bool running, PendingToast& toast) {
  SavesState& s = app.saves_view;
  const std::vector<ProfileCard>& cards = s.profile_cards->cards;
  const ProfileCard* selected = card_named(cards, s.selected_profile);
  using K = SavesAction::Kind;
  switch (action.kind) {
    case K::Select:
      s.selected_profile = action.name;
      s.creation_selected = false;
      return;
    case K::Step: {
      const int n = static_cast<int>(cards.size()) + 1;
      const int i = ((static_cast<int>(centre_index(s)) + action.step) % n + n) % n;
      s.creation_selected = i == n - 1;
      s.selected_profile = s.creation_selected ? std::nullopt : std::optional<std::string>(cards[size_t(i)].profile.name);
      return;
    }
    case K::OpenCreate:
      s.create_form = CreateProfileForm{"", s.selected_profile, std::nullopt, std::nullopt, CreateMode::Empty};
      s.creation_selected = true;
      return;
    case K::KeepCurrentSave:
      if (tree_file_stats(save_user_dir(save_root)).files > 0)
        s.create_form = CreateProfileForm{"", std::nullopt, std::nullopt, std::nullopt, CreateMode::KeepCurrent};
      else
        toast = {{"There is no current save to keep yet. Play once, or import a save first.", Tone::Warning}};
      return;
    default:
      break;
  }
  if (!selected) return;
  const SaveProfile profile = selected->profile;  // the actions below may drop the cache
  switch (action.kind) {
    case K::Load:
      // The copy runs on a worker; saves_page shows its progress and its outcome.
      if (!save_work_busy(s)) s.work = start_profile_load(save_root, profile, owner, s.loaded_profile, running);
      return;
    case K::Duplicate:
      s.create_form = CreateProfileForm{"", profile.name, std::nullopt, std::nullopt, CreateMode::Duplicate};
      return;
    case K::ManageSaves: {
      ManageSavesState m;
      m.profile = profile.name;
      if (auto it = app.config.slot_names.find(profile.name); it != app.config.slot_names.end())
        m.labels = {it->second.begin(), it->second.end()};
      app.manage_saves = std::move(m);
      return;
    }
    case K::Export: {
      ShellServices services(app);
      const auto folder = services.choose_folder("Choose a folder for the profile backup");
      if (!folder) return;
      if (auto done = export_profile(profile.path, *folder, owner))
        toast = {{fmt::format("Exported {} to {} ({} files)", profile.name, done->folder.string(), done->files),
                  Tone::Success}};
      else
        toast = {{fmt::format("Could not export the profile: {}", done.error().text()), Tone::Error}};
      return;
    }
    case K::OpenFolder: {
      std::error_code ec;
      fs::create_directories(profile.path, ec);
      open_folder_or_say(profile.path);
      return;
    }
    case K::Rename:
      s.rename_form = RenameProfileForm{profile.name, profile.name, std::nullopt};
      return;
    case K::Delete:
      s.delete_request = profile.name;
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------- the frame

namespace {

void carousel_section(LauncherApp& app, const Palette& p, bool running, ActionSlot& action) {
  SavesState& s = app.saves_view;
  const std::vector<ProfileCard>& cards = s.profile_cards->cards;
  const size_t centre = centre_index(s);
  const CarouselGeometry g =
      carousel_geometry(ui::avail_width(), ImGui::GetStyle().ItemSpacing.x, centre == cards.size());
  const float row_top = ImGui::GetCursorScreenPos().y;
  saves_carousel(p, app, cards, centre, g, s.loaded_profile, action);
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  const bool over_row = mouse.y >= row_top && mouse.y < row_top + 352 && mouse.x >= ImGui::GetCursorScreenPos().x &&
                        mouse.x < ImGui::GetCursorScreenPos().x + g.width;
  const float wheel = ImGui::GetIO().MouseWheel * kWheelPoints;
  if (!action && over_row && std::fabs(wheel) > 4.0f) action = SavesAction::stepping(wheel > 0 ? -1 : 1);
  // The wheel over the row steps the cards; the page must not scroll as well.
  if (over_row) ui::keep_wheel();

  ui::space(4);
  // The arrows stay where they are whichever card is centred, so repeated
  // clicks land: under the profile centre, also while the creation card is there.
  const float nav_mid = carousel_geometry(ui::avail_width(), ImGui::GetStyle().ItemSpacing.x, false).centre_mid;
  carousel_nav_row(p, cards.size() + 1, centre, nav_mid, action);
  if (centre == cards.size()) {
    ui::space(8);
    creation_choice_panel(p, action);
  } else if (const ProfileCard* card = card_named(cards, s.selected_profile)) {
    const bool is_loaded = s.loaded_profile == card->profile.name;
    const auto [status, tone] = profile_status_text(card->slots, card->empty);
    ui::space(8);
    profile_header_row(p, is_loaded, *card, status, tone);
    ui::space(8);
    const bool can_load = !running && !is_loaded && (card->slots.readable > 0 || card->empty);
    profile_actions_row(p, is_loaded, can_load, running, *card, action);
    // Delete… only moves the profile's folder aside, never the save the game
    // reads, so it stays offered: the line says what is held back.
    if (running)
      ui::label(app.saves_view.running ? "Loading is disabled while the game is running."
                                       : "Loading waits until the save copy above has finished.",
                {ui::Family::Proportional, 11.5f, p.warning});
  }
  // The arrows are the carousel's while no widget holds the keyboard; then
  // the toolkit does not also move its focus with them.
  if (!ui::keyboard_focus_taken()) {
    if (key_pressed(kKeyLeft) || key_pressed(kKeyRight)) ui::take_arrow_keys();
    if (key_pressed(kKeyLeft))
      action = SavesAction::stepping(-1);
    else if (key_pressed(kKeyRight))
      action = SavesAction::stepping(1);
    else if ((key_pressed(gui::kKeyEnter) || key_pressed(kKeyPadEnter)) && centre == cards.size())
      action = SavesAction::of(SavesAction::Kind::OpenCreate);
  }
}

// "Importing the save: 12 of 40 files" with Cancel, while a worker copies.
void save_work_row(const Palette& p, SaveWork& work) {
  const SaveWork::Progress now = work.progress();
  const std::string detail =
      now.cancelling ? std::string("cancelling…")
      : now.total ? fmt::format("{} of {} files", std::min(now.copied, now.total), now.total)
                  : fmt::format("{} files", now.copied);
  ui::Row row(true);
  status_row(p, Tone::Info, now.what, detail);
  if (action_button(p, "Cancel", !now.cancelling, false).clicked) work.cancel();
  gui::GuiContext::current().request_repaint();
}

void editor_card(LauncherApp& app, const Palette& p, const SaveIdTables& ids, bool running, PendingToast& toast) {
  SavesState& s = app.saves_view;
  if (!s.open_slot) return;
  if (s.editor_scroll_pending) {
    s.editor_scroll_pending = false;
    ImGui::SetScrollHereY(0.0f);
  }
  const std::string name = qv::utf8_lossy(s.open_slot->slot.path.filename().string());
  const std::string caption = fmt::format("Editing {}", name);
  SlotEditorResults out;
  section_card(p, caption, [&](std::string_view heading) {
    slot_inspector(p, heading, *s.open_slot, !ids.persons.empty(), ids, running, out);
  });
  if (out.status) toast = out.status;
  if (out.close) s.open_slot.reset();
  if (out.saved) s.profile_cards.reset();
}

}  // namespace

void saves_page(LauncherApp& app, const Palette& p) {
  page_header(p, "Saves", "Browse playthroughs as profiles, inspect their saves, and load one only when you choose to.");
  const std::optional<fs::path> data = data_dir();
  if (!data) return;
  const fs::path save_root = *data / "save";
  const uint64_t owner = saves_owner_id(app);
  SavesState& s = app.saves_view;
  if (auto finished = poll_save_work(s)) show_toast(app, finished->first, finished->second);
  const bool game = game_running_now(s);
  if (game) {
    status_row(p, Tone::Warning, "The game is running",
               "Close it before loading or editing saves: it writes its save when it closes.");
    ui::space(8);
  }
  // While a save write runs, every button that would start another waits, as for the game.
  const bool running = game || save_work_busy(s);
  if (s.work) save_work_row(p, *s.work);
  // An action that changed the folder dropped the card cache; the listing goes with it.
  if (!s.profile_cards) s.listing.invalidate();
  const SavesListing& listing = s.listing.get(save_root);
  const std::vector<SaveProfile>& profiles = listing.profiles;
  const std::shared_ptr<const SaveIdTables> ids = load_save_id_names(app);
  refresh_card_cache(s, profiles, save_root, ids);
  resolve_selection(s, profiles);

  section_caption(p.accent, "Save profiles");
  ui::space(2);
  ui::label("Independent playthroughs", {ui::Family::Display, 20.0f, p.text});
  ui::label(profiles.empty() ? "Create your first profile below. It keeps its own slots, backups and edits apart from "
                               "every other playthrough."
                             : "The centre card is selected for viewing. Nothing is loaded until you press Load Profile.",
            {ui::Family::Proportional, 12.5f, p.text_secondary});
  ui::space(8);

  ActionSlot action;
  PendingToast toast;
  const fs::path account = save_user_dir(save_root);
  if (!profiles.empty()) {
    carousel_section(app, p, running, action);
  } else {
    saves_card(p, "Start here", [&] { start_here_card(p, running, listing.current_files, save_root, action); });
  }
  if (action) apply_saves_action(app, *action, save_root, owner, running, toast);

  saves_card(p, "Current save", [&] { current_save_card(p, account, listing.current_slots, s.loaded_profile); });
  saves_card(p, "Slots in the current save",
             [&] { current_slots_card(p, save_root, listing.current_slots, listing.current_folder, app, toast, running); });
  editor_card(app, p, *ids, running, toast);
  saves_card(p, "Backups", [&] { backups_card(p, listing.backups, running, toast, save_root, owner, s); });
  if (kSaveDataCardReady) {
    if (const auto again = data_dir()) {
      PendingToast card_toast;
      // The card's body draws its own caption.
      section_card(p, "Save data", [&](std::string_view) { card_toast = save_data_card(app, p, *again / "save", owner); });
      if (card_toast) show_toast(app, card_toast->first, card_toast->second);
    }
  }

  if (s.create_form) create_profile_modal(app, p, profiles, save_root, owner);
  if (s.rename_form) rename_profile_modal(app, p, profiles, save_root);
  if (s.delete_request) delete_profile_modal(app, p, save_root);
  manage_saves_modal(app, p, save_root, *ids, running, toast);
  if (toast) show_toast(app, toast->first, toast->second);
  // What the frame's actions changed is read again next frame (the watch
  // would see it too, but the system may tell it later).
  if (action || toast) s.listing.invalidate();
}

}  // namespace tarnwick

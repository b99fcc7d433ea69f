/*
 * Turns one set of setup facts into the wording, colours and buttons of two cards, and draws them.
 * The functions ahead of the drawing code reduce `ChecklistFacts` to words, tones and actions;
 * `hero_card` and `system_check_card` take fresh facts at the top of each draw and feed them
 * through those functions. `hero_card` hands a pressed step back in `action_out`, while
 * `system_check_card` changes the app or calls `checklist_action` itself. The hook-site check goes
 * through a cache, so drawing does not repeat it every frame. Choosing a save profile only queues
 * a confirmation; `load_save_profile` does the loading.
 */
#include "tarnwick/pages/hero.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "qv-core/version.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/engine/play.h"
#include "tarnwick/engine/repair_build.h"
#include "tarnwick/gamedata/known_dump.h"
#include "tarnwick/mods/hook_sites.h"
#include "tarnwick/mods/mods.h"
#include "tarnwick/app/app.h"
#include "tarnwick/pages/failure_note.h"
#include "tarnwick/saves/save_load.h"
#include "tarnwick/saves/save_work.h"
#include "tarnwick/toolchain/install_tools.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/icons.h"
#include "tarnwick/widgets/shapes.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

namespace fs = std::filesystem;
using ui::Family;
using ui::Wrap;

// ---------------------------------------------------------------- what the cards decide

HeroState hero_state(const ChecklistFacts& f, size_t missing_tools) {
  // The first match wins, so the order of these tests is the priority of the states. The fields
  // are the button's word, its caption, the action of a press, whether it can be pressed, and an
  // optional tooltip reason.
  if (f.boot_running) return {"RUNNING", "THE GAME IS OPEN", {}, false};
  if (f.engine_building) return {"BUILDING", "PLEASE WAIT", {}, false};
  // Tested before the folder check, so a built game can still be played while the game folder is
  // being read again.
  if (f.built) return {"PLAY", "CONTINUE YOUR ADVENTURE", {ChecklistKind::Play, 0}, true};
  if (f.detect_running) return {"CHECKING", "YOUR GAME FILES", {}, false, "Reading the game folder\u2026"};
  // Neither a build nor an install can start here, whatever the check finds; the phrase says why.
  if (f.game_data_selected && !f.builds_here) return {"BUILD GAME", "ON WINDOWS", {}, false};
  // Must come before the test for no missing tools: `hero_card` passes 0 while there is no
  // snapshot, and that 0 would otherwise offer a build before the tools had been looked for.
  if (f.game_data_selected && !f.snapshot)
    return {"CHECKING", "THE BUILD TOOLS", {}, false, "Looking for Visual Studio, LLVM, CMake and the other build tools\u2026"};
  if (f.game_data_selected && missing_tools == 0)
    return {"BUILD GAME", "ONE-TIME SETUP", start_task_action(TaskKind::Engine), true};
  // Without winget the installer can only fail: the button says so before it is pressed.
  if (f.game_data_selected && !f.winget)
    return {"INSTALL TOOLS", "ONE-TIME SETUP", {ChecklistKind::InstallTools, 0}, false, kNoWingetText};
  if (f.game_data_selected) return {"INSTALL TOOLS", "ONE-TIME SETUP", {ChecklistKind::InstallTools, 0}, true};
  // Reached only when no game data is selected and nothing is built, running or being checked.
  return {"SET UP", "CHOOSE YOUR GAME DATA", open_page_action(Page::GameSetup), true};
}

// The line beside the status dot. As in `hero_state` the first match wins, but a data folder that
// cannot be written outranks even a running build or game. One missing tool gives "1 build tool
// missing", three give "3 build tools missing".
ToneText hero_phrase(const ChecklistFacts& f, size_t missing_tools) {
  // Above all else: nothing the player does is kept.
  if (f.data_folder_problem) return {fmt::format("The data folder cannot be written: {}", *f.data_folder_problem), Tone::Warning};
  if (f.engine_building) return {"Building the game from your dump", Tone::Info};
  if (f.boot_running) return {"The game is running", Tone::Success};
  if (f.built) return {"Ready to launch", Tone::Success};
  if (f.game_data_selected && !f.builds_here)
    return {std::string(kBuiltOnWindowsReason), Tone::Plain};
  if (f.game_data_selected && missing_tools > 0)
    return {fmt::format("{} build tool{} missing", missing_tools, missing_tools == 1 ? "" : "s"), Tone::Warning};
  if (f.game_data_selected) return {"One build step left", Tone::Warning};
  return {"Choose your game data to begin", Tone::Plain};
}

// The returned view may point into `f.title_name`, so `f` must outlive it; `hero_card` keeps its
// facts in a local for the whole draw.
std::string_view hero_title(const ChecklistFacts& f) {
  return f.title_name ? std::string_view(*f.title_name) : std::string_view("Brasswind: Harrowmere");
}

// The order of the four blocks is a contract: `system_check_card` looks up what a press opens by
// the same index.
std::array<SystemBlock, 4> system_check_blocks(const ChecklistFacts& f) {
  ToneText build = f.engine_building ? ToneText{"Building\u2026", Tone::Info}
                   : f.built         ? ToneText{"Built and ready", Tone::Success}
                                     : ToneText{"Not built yet", Tone::Plain};
  // Stands until a snapshot of the tool checks exists.
  ToneText tools{"Checking\u2026", Tone::Plain};
  if (f.snapshot) {
    // Ready is what the one count of missing tools leaves, so that every view agrees.
    const size_t needed = size_t(std::ranges::count_if(*f.snapshot, [](const DependencyCheck& c) { return c.needed; }));
    // With 9 needed checks and 2 missing this gives 7, shown as "7/9 ready" in the Warning tone.
    // The subtraction is unsigned, so it relies on the missing tools being a subset of the needed
    // ones; a larger count would wrap round.
    const size_t ready = needed - missing_tool_count(*f.snapshot);
    // Keeps the total at 1 or more: a snapshot with no needed check reads "0/1 ready" as a
    // warning, where 0/0 would count as complete.
    const size_t total = std::max<size_t>(needed, 1);
    tools = {fmt::format("{}/{} ready", ready, total), ready == total ? Tone::Success : Tone::Warning};
  }
  // A boot phase is shown whatever the other facts say; without one, the boot test is offered only
  // when the decoded data is complete and the romfs is there too.
  ToneText runtime = f.boot_phase                        ? ToneText{fmt::format("Boot test \u00b7 {}", *f.boot_phase), Tone::Success}
                     : f.decoded_complete && f.has_romfs ? ToneText{"Boot test available", Tone::Plain}
                                                         : ToneText{"Waiting for setup", Tone::Plain};
  return {{{"GAME", "Game data and the built title", game_data_summary(f)},
           {"BUILD", "Recompilation progress and outputs", std::move(build)},
           {"TOOLS", "Open the dependency checks", std::move(tools)},
           {"RUNTIME", "Open runtime diagnostics", std::move(runtime)}}};
}

// A build that carries no release name is described as coming from "an older release".
std::string mismatch_text(const BuiltByMismatch& m) {
  return fmt::format("Built by {}; this launcher is {}. Rebuilding updates it once; saves and mods are untouched.",
                     m.built_by ? std::string_view(*m.built_by) : std::string_view("an older release"),
                     m.launcher_version);
}

// True when there is no engine folder, when the log's size cannot be read (as when it does not
// exist) and when the log is empty. `hero_card` shows its "Nothing is downloaded" line only while
// this holds.
bool fetch_log_quiet() {
  const auto engine = locate_engine();
  if (!engine) return true;
  std::error_code ec;
  const auto size = fs::file_size(engine_path(*engine, "tools\\fetch.log"), ec);
  return ec || size == 0;
}

// ---------------------------------------------------------------- the hook-site warning

std::optional<std::string> HookSiteWarningCache::get(std::chrono::steady_clock::time_point now, Compute compute,
                                                     const fs::path& folder) {
  bool ask = false;
  {
    // Guards the decision to look again. The time and folder are stored before the lock is
    // released, so a second caller arriving now finds them set and does not ask a second time.
    std::lock_guard lock(mutex_);
    // An injected clock that went back is no reason to look again; another folder is.
    if (!at_ || folder != folder_ || (now > *at_ && now - *at_ > kLife)) {
      // This is the time of the request, not of its end, so a slow look is not requested again on
      // every frame while it runs.
      at_ = now;
      folder_ = folder;
      ask = true;
    }
  }
  // Requested outside the lock. The closure holds its own copy of the folder, so the result is
  // labelled with the folder it was asked for even if `folder_` has changed by the time it ends.
  if (ask)
    value_.request([compute = std::move(compute), folder] { return std::make_shared<const Warning>(folder, compute()); });
  // A warning about another data folder than this frame's would be a lie: none until the look for it ends.
  const auto latest = value_.latest();
  return latest && latest->folder == folder ? latest->text : std::nullopt;
}

// Gives one warning at most: hook sites that cannot be used are reported ahead of sites that only
// need a rebuild. No engine folder, no mods folder or no enabled mod means no warning.
std::optional<std::string> compute_hook_site_warning() {
  const auto engine = locate_engine();
  const auto mods = mods_folder();
  if (!engine || !mods) return std::nullopt;
  // One listing for both checks, each of which would list the mods again.
  const auto installed = list_installed_mods(*mods);
  if (std::ranges::none_of(installed, [](const InstalledMod& m) { return m.enabled; })) return std::nullopt;
  // Runs parallel to `installed`: entry i holds the files of mod i. Disabled mods get an entry
  // too, so the indexes stay aligned.
  std::vector<std::vector<fs::path>> site_files;
  for (const InstalledMod& mod : installed) site_files.push_back(mod_site_files(mod));
  if (auto problem = hook_sites_problem(*engine, installed, site_files))
    return fmt::format("A code mod's hook sites cannot be used: {}", *problem);
  if (built_game_lacks_sites(*engine, installed, site_files) == true)
    return "Code mods bring hook sites the built game does not have yet: press Rebuild, or their code will not run.";
  return std::nullopt;
}

// The cache is a function static, so its last result survives from frame to frame. `data` only
// tells the cache which folder the answer belongs to; the check finds the engine and mods folders
// itself.
std::optional<std::string> hook_site_warning(std::chrono::steady_clock::time_point now, const fs::path& data) {
  static HookSiteWarningCache cache;
  return cache.get(now, compute_hook_site_warning, data);
}

// ---------------------------------------------------------------- loading a save profile

std::optional<uint64_t> save_owner_id(const GameDataReport& report) {
  // Tries the id already in the report, then the one read from the control file, then the game's
  // program id. A control file that yields no id falls through to the last of these instead of
  // ending the search.
  if (report.save_owner_id) return report.save_owner_id;
  if (report.control_nacp)
    if (auto id = read_save_owner_id(*report.control_nacp)) return id;
  return game_program_id();
}

// Whole seconds since the epoch as decimal text: a minute and a half after it gives "90". A clock
// set before the epoch gives "0", so the stamp never starts with a minus sign. Two calls within
// the same second give the same stamp.
std::string backup_stamp(std::chrono::system_clock::time_point now) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return fmt::format("{}", secs < 0 ? 0 : secs);
}

// The wording follows what the load will do: a profile without a save leads to a fresh slot, any
// other replaces the current save. Both texts end with the promise that the current save is moved
// to the backups first.
std::string load_profile_confirm_body(std::string_view name, const fs::path& profile) {
  constexpr std::string_view kKept = "The current save, if there is one, is moved to the backups folder first.";
  if (is_empty_profile(profile))
    return fmt::format("{} holds no save yet: the game gets a fresh save slot and creates it on its next play. {}",
                       name, kKept);
  return fmt::format("{} replaces the current save. {}", name, kKept);
}

void load_save_profile(LauncherApp& app, const SaveProfile& profile) {
  // Without a data folder there is no save folder to load into, and the call ends without a
  // message. The later refusals each show a toast.
  if (!app.data_dir) return;
  // Two copies into the current save at once would interleave.
  if (save_work_busy(app.saves_view)) {
    show_toast_str(app, "Could not load the profile: a save copy is still running on the Saves page", Tone::Error);
    return;
  }
  // Looked up before anything is touched, because the load needs an owner id to work with.
  const auto owner = save_owner_id(app.game_report);
  if (!owner) {
    show_toast_str(app, "Could not load the profile: the game's save-data owner is not known", Tone::Error);
    return;
  }
  // The game keeps its save open and writes it back: load_profile refuses while it runs.
  LoadMessage done = load_profile(app.saves_view, *app.data_dir / "save", profile, *owner,
                                  app.saves_view.loaded_profile, find_game_process().has_value());
  show_toast(app, std::move(done.text), done.tone);
}

// ---------------------------------------------------------------- drawing

namespace {

// The shadow is painted by the underlay, outside the card's rectangle. Its radius of 16 repeats
// `style.radius`; change both together or the shadow no longer follows the corners.
ui::FrameStyle card_style(const Palette& p, float margin_x, float margin_y) {
  ui::FrameStyle style;
  style.fill = mix(p.surface, p.chrome, 0.1f);
  style.stroke = p.border;
  style.radius = 16;
  style.margin_left = style.margin_right = margin_x;
  style.margin_top = style.margin_bottom = margin_y;
  style.full_width = true;
  style.underlay = [](ImDrawList* dl, const ImRect& r) { paint_outside(dl, r, card_shadow(r, 16)); };
  return style;
}

// The id is made from the text, so a link whose text changes, such as the setup guide's count,
// becomes a new widget to the toolkit. The size is rounded up to whole pixels so that the last
// glyph fits.
ui::Response text_link(std::string_view text, float size, Color color, std::string_view hover = {}) {
  const ImVec2 extent = ui::text_size(Family::Proportional, size, text);
  ui::Response r = ui::allocate(ImVec2(std::ceil(extent.x), std::ceil(extent.y)), ui::Sense::Click, ui::make_id(text));
  ui::paint_text(ui::painter(), ImVec2(r.rect.Min.x, r.rect.GetCenter().y), Family::Proportional, size,
                 r.hovered ? lighten(color, 0.2f) : color, text);
  ui::pointing_hand(r);
  ui::record(r, gui::Role::Link, text, gui::Action::Click);
  if (!hover.empty()) ui::tooltip(r, hover);
  return r;
}

// The 216 x 58 main button: its word above the centre, the caption below.
bool main_button(const Palette& p, const HeroState& s) {
  // A disabled button still senses hovering, so that the tooltip with its reason can appear.
  constexpr float kRadius = 16;
  ui::Response r = ui::allocate(ImVec2(216, 58), s.enabled ? ui::Sense::Click : ui::Sense::Hover,
                                ui::make_id("hero-main"));
  ImDrawList* dl = ui::painter();
  Color word = p.text_muted, caption = p.text_muted;
  if (!s.enabled) {
    ui::fill_rect(dl, r.rect, kRadius, p.control);
  } else {
    // Hovering lifts the painted box by up to 1.5 px. Only `box` moves: the hit area `r.rect`
    // stays put, so the pointer at the lower edge does not lose the button as it rises.
    const float h = ui::animate(r.id, r.hovered);
    const ImRect box(ImVec2(r.rect.Min.x, r.rect.Min.y - 1.5f * h), ImVec2(r.rect.Max.x, r.rect.Max.y - 1.5f * h));
    ui::fill_rect(dl, box, kRadius, r.held ? p.accent_pressed : mix(p.accent, p.accent_hover, h));
    const ImRect upper(box.Min, ImVec2(box.Max.x, box.GetCenter().y));
    ui::paint(dl, paint_gradient_rect(upper, kRadius, with_alpha(kWhite, 34), kTransparent));
    ui::stroke_inside(dl, box, kRadius, 1.0f, with_alpha(kWhite, 48));
    if (r.focused) ui::stroke_outside(dl, ui::grow(box, 2), 18, 1.5f, p.accent_light);
    word = p.on_accent;
    caption = with_alpha(p.on_accent, 210);
    ui::pointing_hand(r);
  }
  // Taken from the unmoved rectangle, so the two lines of text stay still while the box rises
  // behind them.
  const ImVec2 c = r.rect.GetCenter();
  ui::paint_text(dl, ImVec2(c.x, c.y - 8), Family::Display, 20.0f, word, s.word, ui::Align::Center);
  ui::paint_text(dl, ImVec2(c.x, c.y + 14), Family::Semibold, 8.5f, caption, s.caption, ui::Align::Center);
  ui::record(r, gui::Role::Button, s.word, gui::Action::Click, s.enabled, std::string(s.caption));
  if (!s.reason.empty()) ui::tooltip(r, s.reason);
  // The enabled test matters because a disabled state can still carry an action: INSTALL TOOLS
  // without winget holds the install action, which must not be started.
  return s.enabled && r.clicked;
}

// The frame that says the build came from another release; true when "Repair now" was pressed.
bool mismatch_frame(const Palette& p, const BuiltByMismatch& m, bool repair_enabled) {
  ui::FrameStyle style;
  style.fill = with_alpha(p.warning, 14);
  style.stroke = with_alpha(p.warning, 80);
  style.radius = 9;
  style.margin_left = style.margin_right = 11;
  style.margin_top = style.margin_bottom = 8;
  style.full_width = true;
  // The frame stays open until `end()` below. The row sits in its own braces so that it is
  // finished before the frame is measured and recorded.
  ui::Frame frame(style);
  bool pressed = false;
  {
    ui::Row row(false);
    status_dot(p, Tone::Warning);
    // The button's width is worked out first so that the text column can take what is left. With
    // 400 px remaining and a 100 px button the column gets 288, and it never gets less than 120.
    const float button_w = std::ceil(ui::text_size(Family::Semibold, 13.0f, "Repair now").x + 28);
    {
      ui::Column text(std::max(ui::remaining_width() - button_w - 12, 120.0f));
      ui::label("This game folder came from another release", {Family::Semibold, 12.0f, p.text});
      ui::label(mismatch_text(m), {Family::Proportional, 11.0f, p.text_secondary});
    }
    ui::current_row()->align_right(button_w);
    // The press is only reported; `hero_card` starts the repair once its own frame has ended.
    pressed = action_button(p, "Repair now", repair_enabled, false).clicked;
  }
  ui::record(frame.end(), gui::Role::Card, "Release mismatch", gui::Action::None);
  return pressed;
}

// Picking an entry asks first (the confirm modal); the load follows its "Load profile".
void profile_chooser(LauncherApp& app, const Palette& p, const std::vector<SaveProfile>& profiles, bool building) {
  std::optional<size_t> chosen;
  {
    ui::Row row(false);
    ui::label("Continue", {Family::Proportional, 10.5f, p.text_muted, Wrap::None});
    ui::Response box = ui::allocate(ImVec2(168, 26), ui::Sense::Click, ui::make_id("save-profile-chooser"));
    ImDrawList* dl = ui::painter();
    ui::fill_rect(dl, box.rect, 8, p.control);
    ui::stroke_inside(dl, box.rect, 8, 1.0f, box.hovered ? p.accent : p.border_strong);
    ui::paint_text(dl, ImVec2(box.rect.Min.x + 10, box.rect.GetCenter().y), Family::Proportional, 11.0f, p.text,
                   "Choose a save profile\u2026");
    ui::record(box, gui::Role::Button, "Choose a save profile\u2026", gui::Action::Click);
    if (box.clicked) ImGui::OpenPopup("save-profiles");
    ImGui::SetNextWindowPos(ImVec2(box.rect.Min.x, box.rect.Max.y + 2));
    ImGui::SetNextWindowSizeConstraints(ImVec2(168, 0), ImVec2(420, 300));
    if (ImGui::BeginPopup("save-profiles")) {
      for (size_t i = 0; i < profiles.size(); ++i) {
        // The index keeps the entries' ids apart even if two profiles have the same name.
        ImGui::PushID(int(i));
        // `building` is also true while a save copy runs, as `hero_card` passes both conditions in
        // it. The list can still be opened then, but its entries cannot be picked.
        const ImGuiSelectableFlags flags = building ? ImGuiSelectableFlags_Disabled : 0;
        bool picked = ImGui::Selectable(profiles[i].name.c_str(), false, flags);
        ui::Response entry;
        entry.rect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        // Must be read straight after the Selectable, since ImGui reports the id and rectangle of
        // the last item submitted.
        entry.id = ImGui::GetItemID();
        // A click requested through the access tree counts as a pick, just like one from the
        // mouse. Requests are not taken while picking is barred.
        if (!building) picked |= gui::GuiContext::current().tree().take_request(entry.id);
        ui::record(entry, gui::Role::Option, profiles[i].name, gui::Action::Click, !building);
        if (picked && !building) chosen = i;
        ImGui::PopID();
      }
      // ImGui closes a popup by itself when a Selectable in it is clicked, but not for a pick that
      // came through the access tree.
      if (chosen) ImGui::CloseCurrentPopup();
      ImGui::EndPopup();
    }
    ui::label(fmt::format("{} saved", profiles.size()), {Family::Proportional, 10.0f, p.text_muted, Wrap::None});
  }
  if (chosen)
    app.pending_confirm = PendingConfirm{ConfirmAction::LoadProfile, {}, profiles[*chosen].name, profiles[*chosen].path};
}

}  // namespace

// The value goes on top in the large font with the caption beneath it, the reverse of the
// parameter order.
void display_text(Color value_color, Color caption_color, std::string_view caption, std::string_view value) {
  ui::label(value, {Family::Display, 22.0f, value_color, Wrap::None});
  ui::label(caption, {Family::Proportional, 12.0f, caption_color, Wrap::None});
}

void hero_card(LauncherApp& app, const Palette& p, size_t done, size_t total, ChecklistAction& action_out) {
  const ChecklistFacts f = checklist_facts(app);
  // Zero also stands for "not known yet"; `hero_state` tells the two apart by the snapshot.
  const size_t missing = f.snapshot ? missing_tool_count(*f.snapshot) : 0;
  const HeroState state = hero_state(f, missing);
  const ToneText status = game_data_summary(f);
  const std::optional<BuiltByMismatch> mismatch = f.built ? check_built_by() : std::nullopt;
  const bool can_build = f.game_data_selected && !f.engine_building;
  const bool can_rebuild = can_build && f.builds_here;  // Build options only opens a page
  // Set while drawing and acted on after the card's frame has ended.
  bool repair_requested = false;

  ui::Frame frame(card_style(p, 18, 14));
  const float content_w = ui::avail_width();
  const ImVec2 top = ImGui::GetCursorScreenPos();
  // The art needs more than 520 px of content. Its box is 188 px wide and starts 226 px before the
  // right edge, which leaves 38 px beside it: at a width of 600 it runs from 374 to 562.
  const bool art = content_w > 520;
  const float art_left = top.x + content_w - 226;
  // Painted before any text, so that whatever overlaps it is drawn on top.
  if (art) {
    ui::Response at;
    at.rect = ImRect(ImVec2(art_left, top.y + 76), ImVec2(art_left + 188, top.y + 76 + 90));
    paint_image_fit(ui::painter(), at.rect, p, kWhite);
    ui::record(at, gui::Role::Image, "Hero art", gui::Action::None);
  }
  {
    ui::Row row(false);
    spaced_label("BRASSWIND", 8.5f, p.accent_light, 2.0f);
    tone_badge(p, "NATIVE PC", Tone::Info);
    if (f.display_version && !f.display_version->empty())
      tone_badge(p, fmt::format("v{}", *f.display_version), Tone::Plain);
    // The text is chosen before it is drawn because its width is needed to align it to the right
    // edge.
    const std::string progress = f.built ? std::string("READY") : fmt::format("SETUP {}/{}", done, total);
    const float w = std::ceil(ui::text_size(Family::Monospace, 10.0f, progress).x);
    ui::current_row()->align_right(w);
    ui::label(progress, {Family::Monospace, 10.0f, f.built ? p.success : p.text_muted, Wrap::None});
  }
  ui::space(6);
  ui::Response title = ui::label(hero_title(f), {Family::Display, 25.0f, p.text});
  ui::tooltip(title, "Statically recompiled from your own copy of the game into native PC code. No emulator.");
  ui::space(5);
  {
    const ToneText phrase = hero_phrase(f, missing);
    // The line ends before the art, wrapping its phrase, so the art never lies over its end.
    if (art) ui::push_right_limit(art_left - 12);
    {
      ui::Row row(false);
      status_dot(p, status.tone);
      ui::label(status.text, {Family::Proportional, 11.5f, tone_color(p, status.tone), Wrap::None});
      ui::label("\u00b7", {Family::Proportional, 11.0f, p.text_muted, Wrap::None});
      ui::label(phrase.text, {Family::Proportional, 11.5f, tone_color(p, phrase.tone), Wrap::Wrap});
    }
    // Each pushed limit needs its pop under the same condition, or the rest of the card would keep
    // the narrower width.
    if (art) ui::pop_right_limit();
  }
  if (mismatch) {
    ui::space(7);
    // The frame is translucent and the art lies under the lines after the
    // title: beside it, the frame ends before the art as the phrase does.
    const bool beside_art = art && ImGui::GetCursorScreenPos().y < top.y + 76 + 90;
    // The art ends 166 px below `top` (76 + 90). A frame that starts lower than that has nothing
    // beside it and keeps the full width.
    if (beside_art) ui::push_right_limit(art_left - 12);
    repair_requested = mismatch_frame(p, *mismatch, can_rebuild);
    if (beside_art) ui::pop_right_limit();
  }
  ui::space(9);
  {
    ui::Row row(false);
    // `action_out` is written only on a press, so without one the caller's value stays as it was.
    if (main_button(p, state)) action_out = state.action;
    ui::space(10);
    ui::Column column;
    ui::space(2);
    // "Rebuild" starts a build and so needs a system that can build; "Build options" only opens a
    // page and does not.
    const bool rebuild_enabled = f.built ? can_rebuild : can_build;
    ui::Response rebuild = action_button(p, f.built ? "Rebuild" : "Build options", rebuild_enabled, false);
    ui::tooltip(rebuild, f.built && !f.builds_here
                             ? kBuiltOnWindowsReason
                             : "Recompile from your dump. The first build takes longer; later ones only redo what changed.");
    if (rebuild.clicked && rebuild_enabled)
      action_out = f.built ? start_task_action(TaskKind::Engine) : open_page_action(Page::Recompilation);
    ui::space(5);
    if (action_button(p, "Setup", true, false).clicked) action_out = open_page_action(Page::GameSetup);
  }
  // Hidden during a build, when a note about the previous attempt would contradict the progress
  // shown.
  if (!f.engine_building) last_failure_note(p, app, TaskKind::Engine);
  // The warning may tell the player to press Rebuild, so it is looked up only for a built game
  // with its data selected and no build under way.
  if (f.built && f.game_data_selected && !f.engine_building) {
    if (auto warning = hook_site_warning(std::chrono::steady_clock::now(), app.data_dir.value_or(fs::path()))) {
      ui::space(6);
      ui::label(*warning, {Family::Proportional, 11.0f, p.warning});
    }
  }
  // The chooser is left out while the game runs, when a load would be refused anyway. The profiles
  // are listed again on every draw, so added or removed ones show up without a refresh.
  if (app.data_dir && !f.boot_running) {
    const auto profiles = list_profiles(*app.data_dir / "save");
    if (!profiles.empty()) {
      ui::space(7);
      profile_chooser(app, p, profiles, f.engine_building || save_work_busy(app.saves_view));
    }
  }
  ui::space(7);
  {
    ui::Row row(false);
    if (text_link(fmt::format("Setup guide \u00b7 {}/{} ready", done, total), 10.5f, p.accent_light,
                  "Open the guided checklist without leaving Overview")
            .clicked)
      app.overview_popup = OverviewPopup::SetupGuide;
    // The log test comes last in the chain, so the disk is read only when the other conditions
    // already hold.
    if (!f.built && !f.game_data_selected && !f.engine_building && fetch_log_quiet())
      ui::label("Nothing is downloaded or executed without asking.",
                {Family::Proportional, 9.5f, p.text_muted, Wrap::None});
  }
  ui::record(frame.end(), gui::Role::Card, "Hero card", gui::Action::None);

  // A successful repair step is followed by an engine build, which replaces any action set earlier
  // in this draw. A failed one leaves `action_out` alone and shows its error.
  if (repair_requested) {
    if (auto repaired = repair_build(app.tasks)) action_out = start_task_action(TaskKind::Engine);
    else show_toast(app, fmt::format("Could not start the repair: {}", repaired.error().text()), Tone::Error);
  }
}

bool system_check_block(const Palette& p, std::string_view word, std::string_view detail, Tone tone,
                        std::string_view tooltip) {
  // The id comes from `word`, so the blocks of a card need different words.
  ui::Response r = ui::allocate(ImVec2(ui::avail_width(), 31), ui::Sense::Click, ui::make_id(word));
  ImDrawList* dl = ui::painter();
  const float t = ui::animate(r.id, r.hovered);
  // A very faint highlight that fades in with the hover: at t = 0.5 the alpha is 2.5, rounded to 3
  // out of 255.
  if (t > 0) ui::fill_rect(dl, ui::shrink(r.rect, 2, 2, 1, 1), 7, with_alpha(kWhite, uint8_t(std::lround(5 * t))));
  const float cy = r.rect.GetCenter().y;
  const Color tc = tone_color(p, tone);
  ui::fill_circle(dl, ImVec2(r.rect.Min.x + 8, cy), 5.2f, with_alpha(tc, 24));
  ui::fill_circle(dl, ImVec2(r.rect.Min.x + 8, cy), 3.0f, tc);
  ui::paint_text(dl, ImVec2(r.rect.Min.x + 18, cy), Family::Semibold, 8.0f, p.text_muted, word);
  ui::paint_text(dl, ImVec2(r.rect.Min.x + 72, cy), Family::Semibold, 10.0f, p.text, detail);
  const float tip = r.rect.Max.x - 10;
  // An arrowhead pointing right: two strokes that meet at `tip`, 10 px inside the right edge.
  const ImVec2 chevron[] = {ImVec2(tip - 3, cy - 3), ImVec2(tip, cy), ImVec2(tip - 3, cy + 3)};
  ui::polyline(dl, chevron, 1.2f, mix(p.text_muted, p.accent_light, t));
  if (r.focused) ui::stroke_outside(dl, ui::grow(r.rect, 2), 7, 1.0f, p.highlight);
  ui::pointing_hand(r);
  ui::record(r, gui::Role::Button, word, gui::Action::Click, true, std::string(detail));
  ui::tooltip(r, tooltip);
  return r.clicked;
}

void system_check_card(LauncherApp& app, const Palette& p) {
  const ChecklistFacts f = checklist_facts(app);
  // A page picked from a block is opened after the frame has ended, not in the middle of the
  // drawing.
  std::optional<Page> chosen;
  ui::Frame frame(card_style(p, 16, 12));
  {
    ui::Row row(false);
    spaced_label("SYSTEM CHECK", 8.5f, p.accent_light, 2.0f);
    const float w = std::ceil(ui::text_size(Family::Proportional, 10.0f, "Full status").x);
    ui::current_row()->align_right(w);
    if (text_link("Full status", 10.0f, p.accent_light).clicked) app.page = Page::Requirements;
  }
  ui::space(5);
  const auto blocks = system_check_blocks(f);
  // Indexed like the blocks: GAME and BUILD open a popup here, TOOLS and RUNTIME a page from the
  // next table. A new or moved block needs both tables changed.
  constexpr std::optional<OverviewPopup> kPopups[] = {OverviewPopup::GameStatus, OverviewPopup::BuildStatus,
                                                      std::nullopt, std::nullopt};
  constexpr std::optional<Page> kPages[] = {std::nullopt, std::nullopt, Page::Requirements, Page::Diagnostics};
  for (size_t i = 0; i < blocks.size(); ++i) {
    const SystemBlock& b = blocks[i];
    if (!system_check_block(p, b.word, b.detail.text, b.detail.tone, b.tooltip)) continue;
    if (kPopups[i]) app.overview_popup = kPopups[i];
    // Tests whether the entry is set, not its value, so a page whose number is 0 would still open.
    if (kPages[i]) chosen = kPages[i];
  }
  ui::space(5);
  ui::Response recheck = action_button(p, "Re-check", true, false);
  ui::tooltip(recheck, "Checks the game folder and build tools again");
  // Two separate pieces of work: the task reads the game folder, the thread looks at the build
  // tools. The toast only says that they have begun.
  if (recheck.clicked) {
    start_app_task(app, TaskKind::Detect);
    start_recheck_deps_thread();
    show_toast_str(app, "Checking the game folder and build tools", Tone::Info);
  }
  ui::record(frame.end(), gui::Role::Card, "System check card", gui::Action::None);
  // The page travels as a number in the action's argument, so `Page` values have to fit in a
  // `uint8_t`.
  if (chosen) checklist_action(app, ChecklistKind::OpenPage, uint8_t(*chosen));
}

}  // namespace tarnwick

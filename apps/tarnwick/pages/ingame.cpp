/*
 * Draws the menu shown over a running game and turns its clicks into process actions and writes to
 * controls.ini. ingame_overlay runs once per frame: the tab row sets app.overlay_tab, the action
 * row works on app.game_pid, and tab_body then draws the chosen tab in a child region. The Display
 * tab keeps nothing between frames: it reads the file, a click writes through write_key, and the
 * next frame shows what the file then holds. The screenshot and the relaunch are only scheduled
 * here, as time points in app, which also carries the paused flag and the open stop question from
 * frame to frame.
 */
#include "tarnwick/pages/ingame.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <charconv>

#include <fmt/format.h>

#include "qv-platform/game_process.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/engine/engine_settings.h"
#include "tarnwick/engine/ini.h"
#include "tarnwick/gui/second_window.h"
#include "tarnwick/pages/cheat_panels.h"
#include "tarnwick/pages/cheats.h"
#include "tarnwick/app/game_seams.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/data/snapshots.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kPause = "\u23F8 Pause", kResume = "\u25B6 Resume";
constexpr std::string_view kScreenshot = "\U0001F4F7 Screenshot", kRestart = "\u27F2 Restart", kStop = "\u23F9 Stop";
// The wait between closing the menu and taking the picture, 21 frames at 60 frames a second, so
// that the menu has time to leave the screen.
constexpr milliseconds kScreenshotDelay{350};

struct PicturePreset {
  uint32_t width, height;
};
// All four are 16:9 and lie within the limits of the two number fields (7680 and 4320), so a size
// picked here can still be edited there. The button texts are built from these numbers,
// "1920x1080" for the second.
constexpr PicturePreset kPicturePresets[] = {{1280, 720}, {1920, 1080}, {2560, 1440}, {3840, 2160}};

// The whole text must be a decimal number that fits 32 bits: "1280" gives 1280, while "1280px", "
// 1280", an empty value and "4294967296" all give 0. An absent key gives 0 as well, which the
// Display tab explains as the window's own size.
uint32_t read_u32(const std::optional<std::string>& text) {
  if (!text) return 0;
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  return ec == std::errc() && end == text->data() + text->size() ? v : 0;
}

// A selectable label: the tab row's and the window-mode row's entries.
bool choice_label(const Palette& p, std::string_view text, bool selected, float size) {
  // Measured with the same family and size as it is painted with, so the box leaves 10 pixels at
  // each side and 6 above and below. The id is made from the text too, so entries drawn together
  // need different texts.
  const ImVec2 t = ui::text_size(ui::Family::Semibold, size, text);
  ui::Response r = ui::allocate(ImVec2(t.x + 20, t.y + 12), ui::Sense::Click, ui::make_id(text));
  ImDrawList* dl = ui::painter();
  if (selected || r.hovered)
    ui::fill_rect(dl, r.rect, 6, selected ? p.accent_wash : p.control);
  const Color colour = selected ? p.accent_light : p.text_secondary;
  ui::paint_text(dl, r.rect.GetCenter(), ui::Family::Semibold, size, colour, text, ui::Align::Center);
  if (r.focused) ui::stroke_outside(dl, ui::grow(r.rect, 2), 8, 1.0f, p.highlight);
  ui::pointing_hand(r);
  ui::record(r, gui::Role::Option, text, gui::Action::Click, true, {}, selected);
  return r.clicked;
}

void separator(const Palette& p) {
  ui::space(6);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ui::line(ui::painter(), at, ImVec2(ui::avail_right(), at.y), 1.0f, p.border);
  ui::space(7);
}

// Every write to controls.ini from this menu goes through here. A launcher without a data folder
// gets an error result instead of a write, and the caller decides whether to show it: the window
// mode does, the picture size and the frame counter do not.
qv::Result<void> write_key(const std::optional<fs::path>& controls, std::string_view section, std::string_view key,
                           std::string_view value) {
  if (!controls) return qv::fail("The launcher has no data folder for controls.ini");
  return snapshot_before_engine_settings(*controls, section, key, value);
}

// The launcher takes the size as well, exact, so that Play writes it back as
// it is instead of a render scale rounded from it.
void write_picture_size(LauncherApp& app, const std::optional<fs::path>& controls, uint32_t width, uint32_t height) {
  // Failed writes of the picture size are not reported: the fields show the file.
  const bool wrote = write_key(controls, "display", "render_width", fmt::format("{}", width)) &&
                     write_key(controls, "display", "render_height", fmt::format("{}", height));
  // The && above stops at the first failed write, so the launcher's own setting changes only when
  // both numbers reached the file.
  if (wrote) set_exact_picture(app.config.graphics, width, height, kPictureByMenu);
}

// The launcher's own display mode for a stored window mode, so that Play keeps the choice.
void take_window_mode(Graphics& g, std::string_view mode) {
  // The left side must match the values of kWindowModes, the right side is the launcher's own
  // wording, which differs from the menu's labels ("Borderless window" here, "Borderless full
  // screen" there). A mode that is not listed leaves g.display_mode as it was.
  static constexpr std::pair<std::string_view, std::string_view> kModes[] = {
      {"windowed", "Windowed"}, {"borderless", "Borderless window"}, {"exclusive", "Exclusive fullscreen"}};
  for (const auto& [value, setting] : kModes)
    if (value == mode) g.display_mode = setting;
}

// A number field dragged (a quarter step per pixel) or typed, framed as the
// text fields are and placed in the row around it; true when it changed.
bool number_field(const Palette& p, std::string_view name, uint32_t& value, uint32_t maximum, const char* format) {
  constexpr float kWidth = 130;
  // The field is a plain ImGui item, so the row has to be told its width beforehand; outside a row
  // there is nothing to place.
  if (ui::Row* row = ui::current_row()) row->place(kWidth);
  const std::string id = fmt::format("##{}", name);
  ImGui::SetNextItemWidth(kWidth);
  const uint32_t minimum = 0;
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ui::im(p.control));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ui::im(lighten(p.control, 0.04f)));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ui::im(p.control));
  ImGui::PushStyleColor(ImGuiCol_Border, ui::im(p.border));
  ImGui::PushStyleColor(ImGuiCol_Text, ui::im(p.text));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 4.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8.0f, 5.0f));
  // AlwaysClamp applies the limits to typed numbers as well as dragged ones: 9000 typed into the
  // width field becomes 7680. Dragging 40 pixels moves the value by 10.
  const bool changed = ImGui::DragScalar(id.c_str(), ImGuiDataType_U32, &value, 0.25f, &minimum, &maximum, format,
                                         ImGuiSliderFlags_AlwaysClamp);
  // The counts must equal the pushes above, three variables and five colours, or the field's style
  // leaks into whatever is drawn next.
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(5);
  // The rectangle and id are those of ImGui's last item, so no other item may come between
  // DragScalar and these lines. The recorded value is the one after this frame's edit.
  ui::Response r;
  r.rect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  r.id = ImGui::GetItemID();
  ui::record(r, gui::Role::Slider, name, gui::Action::SetValue, true, fmt::format("{}", value));
  return changed;
}

void frame_counter_card(const Palette& p, const std::optional<fs::path>& controls, bool on) {
  ui::Row row(true);
  // `on` is this call's own copy of the file's value. After a failed write the next frame reads
  // the file again and the switch shows the old state.
  if (toggle_switch(p, on, "Frame rate counter").changed) (void)write_key(controls, "fps", "show", on ? "1" : "0");
  ui::label("Show the frame rate in a corner of the game (applies on the next frame; F2 in the game too)",
            {ui::Family::Proportional, 13.0f, p.text_secondary});
}

void controls_card(const Palette& p) {
  ui::label("Keyboard and controller buttons can be rebound in the game's own settings: press F1 in the game, then "
            "Controls. The launcher's Controls page holds Tarnwick's own bindings.",
            {ui::Family::Proportional, 13.0f, p.text_secondary});
  ui::space(6);
  static constexpr std::pair<std::string_view, std::string_view> kKeys[] = {{"F10, or Back + RB", "this menu"},
                                                                            {"F1", "the game's own settings"},
                                                                            {"F2", "frame rate counter"},
                                                                            {"Alt+Enter", "window / full screen"}};
  for (const auto& [key, meaning] : kKeys) {
    ui::Row row(false, 12);
    {
      // The fixed width makes the meanings line up however long the key's name is.
      ui::Column keys(170);
      ui::label(key, {ui::Family::Monospace, 13.0f, p.text, ui::Wrap::None});
    }
    ui::label(meaning, {ui::Family::Proportional, 13.0f, p.text_secondary});
  }
}

void tab_body(LauncherApp& app, const Palette& p) {
  // The number is an index into kOverlayTabLabels, so the enum and the labels must keep the same
  // order. A value beyond the last tab draws nothing.
  switch (OverlayTab(app.overlay_tab)) {
    case OverlayTab::QuickCheats:
      unit_cheats_panel(app, p);
      break;
    case OverlayTab::CodesAndTables:
      cheats_page(app, p);
      break;
    case OverlayTab::Display: {
      const auto controls = controls_ini_path();
      section_card(p, "Window", [&](std::string_view heading) {
        section_caption(p.accent, heading);
        ui::space(8);
        ingame_display_tab(app, p, controls);
      });
      ui::space(14);
      // Without a data folder the counter counts as off, and the path is tested first because the
      // optional may be empty.
      const bool on = controls && read_display_keys(*controls).fps_counter;
      section_card(p, "Frame rate counter", [&](std::string_view heading) {
        section_caption(p.accent, heading);
        ui::space(8);
        frame_counter_card(p, controls, on);
      });
      ui::space(14);
      break;
    }
    case OverlayTab::Controls:
      section_card(p, "Controls", [&](std::string_view heading) {
        section_caption(p.accent, heading);
        ui::space(8);
        controls_card(p);
      });
      break;
    case OverlayTab::SaveStates:
      section_card(p, "", [&](std::string_view) {
        status_row(p, Tone::Info, "Not available yet",
                   "Save states need the whole game state in one place. They are planned for Tarnwick's own runtime, "
                   "and are not available in this build.");
      });
      break;
  }
}

}  // namespace

DisplayKeys read_display_keys(const fs::path& controls) {
  DisplayKeys keys;
  keys.window_mode = read_ini_value(controls, "display", "window_mode").value_or("windowed");
  keys.render_width = read_u32(read_ini_value(controls, "display", "render_width"));
  keys.render_height = read_u32(read_ini_value(controls, "display", "render_height"));
  // Only the exact text "1" means on; an absent key or any other text, "true" for instance, means
  // off.
  keys.fps_counter = read_ini_value(controls, "fps", "show") == "1";
  return keys;
}

void ingame_display_tab(LauncherApp& app, const Palette& p, const std::optional<fs::path>& controls) {
  // Read every frame: the file is the only copy, so an outside change shows at once.
  const DisplayKeys keys = controls ? read_display_keys(*controls) : DisplayKeys{"windowed"};
  ui::label("Alt+Enter in the game switches between a window and full screen at once. The mode it starts in:",
            {ui::Family::Proportional, 13.0f, p.text_secondary});
  {
    ui::Row row(true, 6);
    for (const WindowModeChoice& mode : kWindowModes) {
      // The highlight follows the file, so a stored mode outside kWindowModes leaves all three
      // entries unselected. Clicking the selected entry writes it again.
      if (!choice_label(p, mode.label, keys.window_mode == mode.value, 13.0f)) continue;
      if (auto written = write_key(controls, "display", "window_mode", mode.value)) {
        // Taken over only after the file was written, so a failed write leaves the launcher's mode
        // alone and shows the error instead.
        take_window_mode(app.config.graphics, mode.value);
        show_toast(app, fmt::format("{}: applies the next time the game starts (Alt+Enter switches now)", mode.label),
                   Tone::Success);
      } else
        show_toast(app, written.error().text(), Tone::Error);
    }
  }
  ui::space(6);
  ui::label("Picture size (0 = the window's size when the game starts):",
            {ui::Family::Proportional, 13.0f, p.text_secondary});
  {
    ui::Row row(true, 8);
    // Copies for the fields to edit; keys stays as the file had it. When only one field changed,
    // the other's value is written back with it.
    uint32_t width = keys.render_width, height = keys.render_height;
    bool changed = number_field(p, "Picture width", width, 7680, "%u wide");
    // The call stands before `|| changed` on purpose: the other way round, a change of the width
    // would skip the height field, which would vanish for that frame.
    changed = number_field(p, "Picture height", height, 4320, "%u high") || changed;
    // Runs on each frame in which a drag changes a number, not once when the drag ends.
    if (changed) write_picture_size(app, controls, width, height);
  }
  {
    ui::Row row(true, 8);
    for (const PicturePreset& preset : kPicturePresets)
      if (action_button(p, fmt::format("{}x{}", preset.width, preset.height), true, false).clicked)
        write_picture_size(app, controls, preset.width, preset.height);
  }
  ui::label("The picture size applies the next time the game starts.", {ui::Family::Proportional, 12.0f, p.text_muted});
}

void ingame_actions(const Palette& p, LauncherApp& app, uint32_t pid) {
  ui::Row row(true, 8);
  if (action_button(p, app.game_paused ? kResume : kPause, true, false).clicked) {
    // Remembered before the flag flips, because only a resume brings the game's window to the
    // front; pausing leaves the menu where it is.
    const bool resuming = app.game_paused;
    // Paired with the system's suspend counts: the flag moves only when a thread did.
    if (qv::platform::suspend_process(pid, !app.game_paused) > 0) {
      app.game_paused = !app.game_paused;
      if (resuming)
        if (auto window = game_window_seams().find_window(pid)) (void)qv::platform::raise_window(*window);
    }
  }
  ui::Response shot = action_button(p, kScreenshot, !app.game_paused, false);
  ui::tooltip(shot, "Saved to the Tarnwick folder in Pictures");
  if (shot.clicked) {
    // The menu is out of the picture; the shell opens it again after the capture.
    app.ingame_menu_open = false;
    app.game_capture_at = app.now() + kScreenshotDelay;
  }
  ui::Response restart = action_button(p, kRestart, true, false);
  ui::tooltip(restart, "Closes the game and starts it again, at the title screen. Unsaved progress is lost.");
  if (restart.clicked) {
    // A restart drops a stop question that is still open, so it does not reappear beside the new
    // game.
    app.stop_confirm = false;
    if (app.game_paused) (void)qv::platform::suspend_process(pid, false);
    // Play waits for the old process to go; the frames keep coming meanwhile.
    if (qv::platform::stop_game_process(pid)) app.restart_play_at = app.now() + kRestartDelay;
    // Must come after the resume above, which reads the flag to know whether the process is
    // frozen.
    app.game_paused = false;
  }
  // Stopping takes two clicks: the first only sets stop_confirm, and from the next frame the
  // question with its two buttons stands in place of Stop.
  if (!app.stop_confirm) {
    if (action_button(p, kStop, true, false).clicked) app.stop_confirm = true;
    return;
  }
  ui::label("Stop the game? Unsaved progress is lost.",
            {ui::Family::Proportional, 13.0f, tone_color(p, Tone::Warning), ui::Wrap::None});
  if (action_button(p, "Stop and return", true, true).clicked) {
    if (app.game_paused) (void)qv::platform::suspend_process(pid, false);
    if (qv::platform::stop_game_process(pid)) {
      app.ingame_menu_open = false;
      app.game_paused = false;
      if (auto* host = gui::GuiContext::current().second_windows()) host->focus_main();
      app.page = Page::Overview;
      show_toast_str(app, "The game was stopped", Tone::Success);
    }
    app.stop_confirm = false;
  }
  if (action_button(p, "Cancel", true, false).clicked) app.stop_confirm = false;
}

void ingame_overlay(LauncherApp& app, const Palette& p) {
  {
    ui::Row row(true, 4);
    // Changing the tab here, before tab_body runs, shows the new body in the same frame; the
    // label's highlight can follow one frame later.
    for (size_t i = 0; i < kOverlayTabLabels.size(); ++i)
      if (choice_label(p, kOverlayTabLabels[i], app.overlay_tab == i, 13.5f)) app.overlay_tab = uint8_t(i);
  }
  separator(p);
  // The process lookup walks every process: the last check's finding serves the frames between.
  if (app.game_running && app.game_pid) {
    ingame_actions(p, app, *app.game_pid);
    // Read after the action row, so a click on Pause or Resume shows or hides this line in the
    // same frame.
    if (app.game_paused) {
      ui::space(4);
      ui::label("Paused: the game and its sound are frozen until you resume.",
                {ui::Family::Proportional, 12.0f, tone_color(p, Tone::Warning)});
    }
  }
  separator(p);
  // The rest of the window less a 14 pixel margin, but at least 60: with 400 left the body gets
  // 386, with 50 left it gets 60 and runs past the edge.
  const float height = std::max(60.0f, ImGui::GetContentRegionAvail().y - 14);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
  // EndChild has to be called whatever BeginChild returns, so the result is not tested.
  ImGui::BeginChild("##ingame-tab-body", ImVec2(ui::avail_width(), height), false);
  // Set inside the child, since it is worked out from the child's own position and width; it keeps
  // the content 12 pixels off the right edge and must be popped before EndChild.
  ui::push_right_limit(ImGui::GetWindowPos().x + ImGui::GetWindowSize().x - 12);
  tab_body(app, p);
  ui::pop_right_limit();
  ImGui::EndChild();
  ImGui::PopStyleColor();
}

}  // namespace tarnwick

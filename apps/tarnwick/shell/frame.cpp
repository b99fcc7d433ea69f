// app_update: the frame function, its steps in their fixed order, and the
// window's panels: title bar, activity strip, navigation rail, page, then
// what floats above them.

#include <imgui.h>

#include <fmt/format.h>

#include "tarnwick/engine/game_watch.h"
#include "tarnwick/gamedata/boot.h"
#include "tarnwick/pages/cheats.h"
#include "tarnwick/shell/activity_hub.h"
#include "tarnwick/app/app.h"
#include "tarnwick/shell/game_window.h"
#include "tarnwick/pages/overview_popup.h"
#include "tarnwick/shell/engine_readback.h"
#include "tarnwick/shell/page_frame.h"
#include "tarnwick/shell/rail.h"
#include "tarnwick/shell/theme.h"
#include "tarnwick/shell/title_bar.h"
#include "tarnwick/app/update_slots.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/shell/shell.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/toolchain/deps.h"

namespace tarnwick {

namespace {

using std::chrono::milliseconds;

gui::GuiContext& host() { return gui::GuiContext::current(); }

// --- window switches: the tasks start once the data they need is known
void start_switch_tasks(LauncherApp& app) {
  // Both requests are flags that stay set from frame to frame, so a switch made before the game
  // data is known waits here instead of being dropped.
  if (!app.boot_test_requested && !app.build_engine_requested) return;
  // While a Detect task runs both requests wait, and they are then judged by the report present
  // once it has ended.
  if (task_running(app, TaskKind::Detect)) return;
  const GameDataReport& r = app.game_report;
  if (app.boot_test_requested && boot_data_ready(r)) {
    // Cleared before the task starts, so the next frame does not start it a second time.
    app.boot_test_requested = false;
    start_app_task(app, TaskKind::Boot);
  }
  if (app.build_engine_requested && r.exefs) {
    app.build_engine_requested = false;
    // The request is used up even when the build is refused. The toast therefore appears once, not
    // on every frame, and another build needs a new request.
    if (const auto refusal = engine_build_refusal()) show_toast_str(app, *refusal, Tone::Warning);
    else start_app_task(app, TaskKind::Engine);
  }
}

// Ctrl+1 .. Ctrl+9; a later key wins within a frame.
void page_shortcuts(LauncherApp& app) {
  // While binding_capture is set, key presses are left alone, so Ctrl and a digit cannot change
  // the page in the middle of a capture.
  if (app.binding_capture) return;
  constexpr Page kByDigit[9] = {Page::Overview,      Page::GameSetup, Page::Saves, Page::Mods,    Page::Cheats,
                                Page::Recompilation, Page::Graphics,  Page::Audio, Page::Controls};
  for (const gui::KeyPress& k : host().key_presses()) {
    if (!(k.mods & gui::kModControl) || k.key < '1' || k.key > '9') continue;
    // The range check above keeps the index within the table: '1' gives 0, Overview, and '9' gives
    // 8, Controls.
    const Page p = kByDigit[k.key - '1'];
    // Outside Advanced mode Ctrl+6 is ignored and the current page stays.
    if (p == Page::Recompilation && app.config.interface_mode != InterfaceMode::Advanced) continue;
    app.page = p;
  }
}

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoFocusOnAppearing;

// An aggregate filled in place by lay_out; rect is in screen coordinates, and scroll comes last
// with a default so that callers can leave it out.
struct PanelFrame {
  const char* id;
  ImRect rect;
  float left, right, top, bottom;  // inner margin
  Color fill;
  bool scroll = false;
};

// Draws one fixed window at f.rect and runs contents inside it. Window padding is zero, so the
// margins come from the cursor position and the right limit instead.
template <typename F>
void panel(const PanelFrame& f, F&& contents) {
  ImGui::SetNextWindowPos(f.rect.Min);
  ImGui::SetNextWindowSize(f.rect.GetSize());
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ui::im(f.fill));
  ImGui::Begin(f.id, nullptr, kPanelFlags | (f.scroll ? 0 : ImGuiWindowFlags_NoScrollWithMouse));
  // Begin has already taken these styles, so they are popped before contents runs and nothing
  // drawn inside inherits them. The count of 3 must match the style variables pushed above.
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  ImGui::SetCursorScreenPos(ImVec2(f.rect.Min.x + f.left, f.rect.Min.y + f.top));
  ImGui::BeginGroup();
  ui::push_right_limit(f.rect.Max.x - f.right);
  contents();
  ui::pop_right_limit();
  ImGui::EndGroup();
  ImGui::End();
}

void separator(const ImRect& r, bool bottom_edge, Color c) {
  // The foreground list is drawn over the windows, so a panel's fill cannot hide the line. The
  // half point keeps it inside the rectangle: an edge at 40 puts it at 39.5.
  ImDrawList* dl = ImGui::GetForegroundDrawList();
  const float y = bottom_edge ? r.Max.y - 0.5f : r.Min.y + 0.5f;
  dl->AddLine(ImVec2(r.Min.x, y), ImVec2(r.Max.x, y), ui::im(c));
}

// Tiles the window without gaps: both strips take the full width, while rail and page share the
// height between them. The rail's width decides where the page begins.
void lay_out(LauncherApp& app) {
  const ImVec2 screen = ImGui::GetIO().DisplaySize;
  const float w = screen.x, h = screen.y;
  const float width = screen_width_rounded();
  const Palette p = palette_for(app.config.theme);
  constexpr float kTop = kTitleBarHeight, kBottom = kStripHeight;
  const bool compact = rail_compact(width, app.config.nav.rail);
  const float rail = compact ? kRailCompactWidth : kRailWidth;
  const bool advanced = app.config.interface_mode == InterfaceMode::Advanced;

  const ImRect top(0, 0, w, kTop), bottom(0, h - kBottom, w, h);
  const ImRect side(0, kTop, rail, h - kBottom), centre(rail, kTop, w, h - kBottom);
  panel({"##title-bar", top, 8, 6, 4, 3, p.raised}, [&] { title_bar(app, p, width); });
  panel({"##activity-strip", bottom, 12, 10, 2, 2, p.chrome}, [&] { activity_strip(app, p, width); });
  // Called before the rail is drawn, so that what it changes in app shows in the same frame.
  expand_current_group(app);
  panel({"##navigation-rail", side, 6, 3, 4, 4, p.background}, [&] { navigation_rail(app, p, compact, advanced); });
  // A window 1239 wide gets margins of 16, one 1240 wide gets 24.
  const float margin = w < 1240 ? 16 : 24;
  panel({"##page-area", centre, margin, margin, 0, 0, p.background}, [&] { show_page_area(app); });
  separator(top, true, p.border);
  separator(bottom, false, p.border);
  show_activity_panel(app, p);
  show_overview_popup(app);
}

}  // namespace

void app_update(LauncherApp& app) {
  const auto now = Clock::now();
  window_frame_borders();
  // Compared on every frame but applied only on a change. A theme picked during lay_out below
  // therefore takes effect at the start of the next frame.
  if (app.config.theme != app.applied_theme) {
    app.applied_theme = app.config.theme;
    apply_theme(app.applied_theme);
  }
  if (poll_update_slots(app)) return;  // the window closes for the new launcher
  // Comes before start_switch_tasks, which asks whether a Detect task is running and reads the
  // game report.
  harvest_tasks(app);
  drain_game_notices(app);
  adopt_engine_changes(app);
  start_switch_tasks(app);
  if (task_running(app, TaskKind::Engine)) host().request_repaint(milliseconds(250));
  follow_dependency_checks(app);
  sample_frame_time(app, now, host().idle_before_frame());
  if (app.config.hud.fps) host().request_repaint();
  // Runs before lay_out, so a page chosen by key is drawn in this frame.
  page_shortcuts(app);
  lay_out(app);
  draw_overlays(app);
  if (app.tour_started) advance_tour(app, now);
  // May update game_running, which the next line reads, so the two must stay in this order.
  watch_running_game(app, host());
  if (app.game_running) keep_cheats_applied(app);  // whichever page is shown
  if (app.screenshot) screenshot_frame(app);
  // Placed after the layout and the game steps, so it sees settings they changed in this frame.
  settings_autosave(app, now);
  if (!app.tasks.empty()) host().request_repaint(milliseconds(150));
  if (running_game_watchers.load() > 0 || watchers_awaiting_exit.load() > 0)
    host().request_repaint(milliseconds(500));  // notices show unprompted
}

}  // namespace tarnwick

// The title bar and the resize borders.
//
// Index: helpers | borders | chips | widgets | the bar

#include "tarnwick/shell/title_bar.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "qv-core/format.h"
#include "qv-core/version.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/app/checklist.h"
#include "tarnwick/toolchain/deps.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/app/sections.h"

namespace tarnwick {

namespace {

using Family = gui::Family;

gui::GuiContext& host() { return gui::GuiContext::current(); }

// Rounds to the nearest whole number and clamps before the narrowing cast, so a value above 255
// stays at 255 instead of wrapping: 3.5 gives 4, 300 gives 255.
uint8_t alpha_of(float a) { return uint8_t(std::clamp(std::lround(a), 0L, 255L)); }
Color white(uint8_t a) { return with_alpha(kWhite, a); }

// A cursor that walks a line of items from a start x, left to right (+1) or
// right to left (-1), centring each on `cy`. Items place themselves through
// the toolkit cursor, so no row is open while it runs.
struct Flow {
  // `x` is the edge where the next item begins: its left edge when `dir` is +1, its right edge
  // when it is -1.
  float x, cy, spacing;
  int dir;
  bool first = true;
  // Spacing goes in front of an item, and not before the first, so no gap trails the line. Going
  // left from 1000 with spacing 3, two items 34 wide land at 966 and then at 929.
  void at(ImVec2 size) {
    if (!first) x += dir * spacing;
    first = false;
    float left = dir > 0 ? x : x - size.x;
    ImGui::SetCursorScreenPos(ImVec2(left, cy - size.y * 0.5f));
    x += dir * size.x;
  }
  // Comes on top of the spacing: gap(4) with spacing 3 puts 7 points between two items. It leaves
  // `first` alone, so a gap ahead of the first item is a plain margin.
  void gap(float w) { x += dir * w; }
  // After an item that sized itself: continue from its right edge.
  void sync() { x = ImGui::GetItemRectMax().x; }
};

// One unfinished task of the kind is enough, even if others of that kind have ended. Each slot's
// mutex is held only while its own `finished` flag is read.
bool running(const LauncherApp& app, TaskKind kind) {
  for (const TaskSlot& s : app.tasks) {
    if (s.kind != kind) continue;
    std::lock_guard lock(s.state->mutex);
    if (!s.state->state.finished) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------- helpers

// ---------------------------------------------------------------- borders

std::optional<BorderZone> border_zone(const ImRect& rect, ImVec2 pt) {
  using D = gui::ResizeDirection;
  using C = gui::Cursor;
  // The strip is 7 points deep and includes its inner limit: for a rect from 0 to 1120, x = 7 and
  // x = 1113 still count and x = 8 does not.
  constexpr float kZone = 7;
  const float l = round_to_32nd(rect.Min.x), r = round_to_32nd(rect.Max.x);
  const float t = round_to_32nd(rect.Min.y), b = round_to_32nd(rect.Max.y);
  // Only the inner limits are compared, so a point beyond an edge also counts as being on that
  // border.
  const bool left = pt.x <= l + kZone, right = pt.x >= r - kZone;
  const bool top = pt.y <= t + kZone, bottom = pt.y >= b - kZone;
  // Corners are decided before plain sides. In a rect too small to keep opposite strips apart,
  // left wins over right and top over bottom.
  if (left) {
    if (top) return BorderZone{D::NorthWest, C::ResizeNwSe};
    if (bottom) return BorderZone{D::SouthWest, C::ResizeNeSw};
    return BorderZone{D::West, C::ResizeHorizontal};
  }
  if (right) {
    if (top) return BorderZone{D::NorthEast, C::ResizeNeSw};
    if (bottom) return BorderZone{D::SouthEast, C::ResizeNwSe};
    return BorderZone{D::East, C::ResizeHorizontal};
  }
  if (top) return BorderZone{D::North, C::ResizeVertical};
  if (bottom) return BorderZone{D::South, C::ResizeVertical};
  return std::nullopt;
}

void window_frame_borders() {
  const ImGuiIO& io = ImGui::GetIO();
  // The toolkit marks an absent mouse with a huge negative position, which border_zone would take
  // for the north-west corner.
  if (!ImGui::IsMousePosValid(&io.MousePos)) return;
  const auto zone = border_zone(ImRect(ImVec2(0, 0), io.DisplaySize), io.MousePos);
  if (!zone) return;
  gui::ViewportCommands& c = host().commands();
  c.cursor = zone->cursor;
  // True only in the frame of the press, so one press asks for one resize, while the cursor shape
  // is set in each frame the pointer is in a zone.
  if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) c.begin_resize = zone->direction;
}

// ---------------------------------------------------------------- chips

ChipWord game_data_status(const LauncherApp& app) {
  const GameDataReport& r = app.game_report;
  const bool both = r.exefs && r.romfs;
  // A running detection does not hide an earlier complete result: the chip stays at Ready during a
  // rescan and says Checking only when a part is missing.
  if (running(app, TaskKind::Detect)) return both ? ChipWord{"Ready", Tone::Success} : ChipWord{"Checking", Tone::Info};
  if (!r.exefs) {
    // A path that is set but gave no game (unreadable, moved, not a dump) is not "Not set".
    const Paths& set = app.config.paths;
    // Any one of the three paths counts as a choice. This branch is also reached when romfs was
    // found but exefs was not.
    const bool chosen = !set.game_root.empty() || !set.exefs.empty() || !set.romfs.empty();
    return chosen ? ChipWord{"Not usable", Tone::Error} : ChipWord{"Not set", Tone::Warning};
  }
  if (both) return {"Ready", Tone::Success};
  // exefs is known to be present here, so the missing part is romfs.
  return {"Incomplete", Tone::Warning};
}

// The order of the tests sets the priority. An engine build shows even over a finished game, while
// a game that is already built stays at Ready during a pipeline run; Recompiling appears only when
// there is no built game yet.
ChipWord build_status(const LauncherApp& app) {
  if (running(app, TaskKind::Engine)) return {"Building", Tone::Info};
  if (game_is_built()) return {"Ready", Tone::Success};
  if (running(app, TaskKind::Pipeline)) return {"Recompiling", Tone::Info};
  return {"Not built", Tone::Plain};
}

ChipWord tools_status() {
  const auto snapshot = dependency_snapshot();
  // Without a snapshot nothing is known about the tools, so the chip stays neutral rather than
  // claiming that some are missing.
  if (!snapshot) return {"Checking", Tone::Plain};
  const size_t n = missing_tool_count(*snapshot);
  if (n > 0) return {fmt::format("{} missing", n), Tone::Warning};
  return {"Ready", Tone::Success};
}

// ---------------------------------------------------------------- widgets

void paint_rounded_line(ImDrawList* dl, std::span<const ImVec2> points, float width, Color color) {
  // Round caps are circles of half the line width at the first and last point; inner corners get
  // none. A single point skips the polyline and comes out as a dot.
  if (width <= 0 || points.empty()) return;
  if (points.size() > 1) ui::polyline(dl, points, width, color);
  ui::fill_circle(dl, points.front(), width * 0.5f, color);
  ui::fill_circle(dl, points.back(), width * 0.5f, color);
}

// The id is built from `tip`, so tips must differ between buttons in the same id scope. Maximize
// and Restore therefore count as two widgets, each with its own hover animation.
ui::Response window_button(const Palette& p, WindowButton kind, std::string_view tip) {
  ui::Response r = ui::allocate(ImVec2(34, 30), ui::Sense::Click, ui::make_id(fmt::format("##window-{}", tip)));
  ImDrawList* dl = ui::painter();
  const float t = ui::animate(ImHashStr("hover", 0, r.id), r.hovered, 0.12f);
  const bool pressed = r.held;
  const bool close = kind == WindowButton::Close;
  // A press draws the background half a point further in on each side; the area that takes clicks
  // stays the same.
  const ImRect bg = ui::shrink(r.rect, pressed ? 2.5f : 2, pressed ? 2.5f : 2, pressed ? 2.5f : 2, pressed ? 2.5f : 2);
  // Hover fades the fill in with `t`, while a press jumps to its full strength at once. Halfway
  // through the fade, Close has alpha 103 (205 * 0.5, rounded) and the others 5.
  Color fill = close ? with_alpha(p.error, pressed ? 240 : alpha_of(std::min(255.0f, 205 * t)))
                     : white(pressed ? 22 : alpha_of(std::min(255.0f, 10 * t)));
  ui::fill_rect(dl, bg, 8, fill);
  if (!close && t > 0) ui::stroke_inside(dl, bg, 8, 1.0f, white(alpha_of(std::min(255.0f, 14 * t))));
  if (r.focused) ui::stroke_inside(dl, bg, 8, 1.0f, p.highlight);
  // A pressed Close has its strong red at once, so its glyph turns fully white too instead of
  // waiting for the hover fade.
  const float gt = close && pressed ? 1.0f : t;
  const Color glyph = mix(p.text_secondary, close ? kWhite : p.text, gt);
  const ImVec2 c = r.rect.GetCenter();
  constexpr float kStroke = 1.35f;
  switch (kind) {
    case WindowButton::Close: {
      const ImVec2 a[2] = {{c.x - 4.25f, c.y - 4.25f}, {c.x + 4.25f, c.y + 4.25f}};
      const ImVec2 b[2] = {{c.x + 4.25f, c.y - 4.25f}, {c.x - 4.25f, c.y + 4.25f}};
      paint_rounded_line(dl, a, kStroke, glyph);
      paint_rounded_line(dl, b, kStroke, glyph);
      break;
    }
    case WindowButton::Minimize: {
      const ImVec2 a[2] = {{c.x - 5, c.y + 0.5f}, {c.x + 5, c.y + 0.5f}};
      paint_rounded_line(dl, a, kStroke, glyph);
      break;
    }
    case WindowButton::Maximize:
      dl->AddRect(ImVec2(c.x - 5, c.y - 5), ImVec2(c.x + 5, c.y + 5), ui::im(glyph), 1, 0, kStroke);
      break;
    case WindowButton::Restore: {
      // The rear window shows only as its top and right edges; the front square below and to the
      // left is drawn whole.
      const ImVec2 a[3] = {{c.x - 1.5f, c.y - 4.5f}, {c.x + 4.5f, c.y - 4.5f}, {c.x + 4.5f, c.y + 1}};
      paint_rounded_line(dl, a, kStroke, glyph);
      dl->AddRect(ImVec2(c.x - 4.5f, c.y - 1.5f), ImVec2(c.x + 1.5f, c.y + 4.5f), ui::im(glyph), 1, 0, kStroke);
      break;
    }
  }
  ui::pointing_hand(r);
  // The glyph carries no text, so the tip also serves as the name the button is recorded under.
  ui::record(r, gui::Role::Button, tip, gui::Action::Click);
  ui::tooltip(r, tip);
  return r;
}

// The width is the caption plus 20 points, rounded up. title_bar_controls works out the same size
// before placing the button, so the two formulas must change together.
ui::Response shell_text_button(const Palette& p, std::string_view caption, std::string_view tip) {
  const float w = ui::text_size(Family::Semibold, 9.5f, caption).x;
  ui::Response r = ui::allocate(ImVec2(std::ceil(w + 20), 28), ui::Sense::Click,
                                ui::make_id(fmt::format("##shell-text-{}", caption)));
  // Only painting, the hover animation and the hand cursor are skipped when clipped; the button is
  // still recorded, and its response returned, either way.
  if (ImGui::IsRectVisible(r.rect.Min, r.rect.Max)) {
    ImDrawList* dl = ui::painter();
    const float t = ui::animate(ImHashStr("hover", 0, r.id), r.hovered);
    if (t > 0) ui::fill_rect(dl, r.rect, 8, white(alpha_of(std::min(255.0f, 7 * t))));
    ui::paint_text(dl, r.rect.GetCenter(), Family::Semibold, 9.5f, mix(p.text_secondary, p.text, t), caption,
                   ui::Align::Center);
    if (r.focused) ui::stroke_inside(dl, r.rect, 8, 1.0f, p.highlight);
    ui::pointing_hand(r);
  }
  ui::record(r, gui::Role::Button, caption, gui::Action::Click);
  ui::tooltip(r, tip);
  return r;
}

ui::Response nav_toggle_button(Color title, Color dim, bool collapsed) {
  // The id is fixed although the tip changes with the state, so the hover animation carries on
  // across a toggle.
  ui::Response r = ui::allocate(ImVec2(28, 28), ui::Sense::Click, ui::make_id("##nav-toggle"));
  ImDrawList* dl = ui::painter();
  const float t = ui::animate(ImHashStr("hover", 0, r.id), r.hovered);
  if (t > 0) ui::fill_rect(dl, r.rect, 7, white(alpha_of(std::min(255.0f, 8 * t))));
  const ImVec2 c = r.rect.GetCenter();
  const Color col = mix(dim, title, t);
  const float s = collapsed ? 1.0f : -1.0f;  // the chevron points right when collapsed
  // The two strokes meet at the tip. Collapsed, they run from (-3, -4) to (1, 0) to (-3, 4) around
  // the centre; expanded, the x offsets change sign.
  ui::line(dl, ImVec2(c.x - 3 * s, c.y - 4), ImVec2(c.x + 1 * s, c.y), 1.25f, col);
  ui::line(dl, ImVec2(c.x + 1 * s, c.y), ImVec2(c.x - 3 * s, c.y + 4), 1.25f, col);
  const std::string_view tip = collapsed ? "Show navigation labels" : "Collapse navigation to icons";
  ui::pointing_hand(r);
  ui::record(r, gui::Role::Button, tip, gui::Action::Click);
  ui::tooltip(r, tip);
  return r;
}

// ---------------------------------------------------------------- the bar

std::pair<float, float> drag_area_span(float left, float right) {
  // Keeps 270 points on the left and 330 on the right for the controls. A bar from 0 to 1120 gives
  // 270 to 790; one from 0 to 500 would end at 170, so the maximum makes it 270 to 271 and the
  // span never turns around.
  return {left + 270, std::max(right - 330, left + 271)};
}

namespace {

struct Chip {
  std::string_view caption, hover;
  // The bar width below which the chip is left out.
  float min_width;
  Page opens;
  ChipWord word;
};

// The empty middle: registered first and overlappable, so the chips and
// buttons drawn over it keep their presses. A move starts only past the drag
// threshold, so the two presses of a double-click never move the window.
void drag_area(const ImRect& area) {
  // Clipping to the window can leave an empty or inverted rect.
  if (area.GetWidth() <= 0) return;
  ImGui::SetCursorScreenPos(area.Min);
  const ImGuiID id = ui::make_id("##title-drag");
  ImGui::ItemSize(area.GetSize());
  if (!ImGui::ItemAdd(area, id)) return;
  bool hovered = false, held = false;
  ImGui::ButtonBehavior(area, id, &hovered, &held, ImGuiButtonFlags_AllowItemOverlap | ImGuiButtonFlags_PressedOnClick);
  ImGui::SetItemAllowOverlap();
  gui::ViewportCommands& c = host().commands();
  ImGuiStorage* st = ImGui::GetStateStorage();
  const ImGuiID started = ImHashStr("drag-started", 0, id);
  // Dragging stays true for as long as the button is down past the threshold. The stored flag
  // limits this to one move request per press, and letting go clears it.
  if (!held) st->SetBool(started, false);
  else if (!st->GetBool(started) && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
    st->SetBool(started, true);
    c.start_drag = true;
  }
  // An unknown window state counts as not maximized, so the double-click then maximizes.
  if (hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) c.maximized = !host().maximized().value_or(false);
}

// The title bar's two entries switch between their popup and none.
void toggle_popup(LauncherApp& app, OverviewPopup kind) {
  // A single optional holds the popup, so opening one replaces the other.
  if (app.overview_popup == kind) app.overview_popup.reset();
  else app.overview_popup = kind;
}

// Runs from the right edge leftwards, so the first item placed is the rightmost. With the edge at
// 1120, Close spans 1080 to 1114, Maximize or Restore 1039 to 1073 and Minimize 998 to 1032.
void title_bar_controls(LauncherApp& app, const Palette& p, Flow& f, float width, std::optional<Page>& requested) {
  f.spacing = 3;
  f.gap(6);
  gui::ViewportCommands& c = host().commands();
  // Read once, so the glyph, the tip and the command sent on a click agree within the frame.
  const bool maximized = host().maximized().value_or(false);
  f.at(ImVec2(34, 30));
  if (window_button(p, WindowButton::Close, "Close").clicked) c.close = true;
  f.gap(4);
  f.at(ImVec2(34, 30));
  if (window_button(p, maximized ? WindowButton::Restore : WindowButton::Maximize, maximized ? "Restore" : "Maximize")
          .clicked)
    c.maximized = !maximized;
  f.gap(4);
  f.at(ImVec2(34, 30));
  if (window_button(p, WindowButton::Minimize, "Minimize").clicked) c.minimized = true;
  f.gap(8);
  if (width >= 1040) {
    const std::string version = fmt::format("v{} \u00b7 {}", qv::kVersion, qv::build_id());
    // A right-to-left flow needs the width before it can place the text, hence the measuring ahead
    // of the label.
    f.at(ui::text_size(Family::Proportional, 9.5f, version));
    ui::label(version, {Family::Proportional, 9.5f, p.text_muted, ui::Wrap::None});
    f.gap(6);
  }
  struct Menu {
    std::string_view caption;
    float min_width;
    std::string_view tooltip;
  };
  // The switch below goes by position in this table, so reordering or inserting entries means
  // changing its cases too. At a width of 1000 only SETTINGS and HELP appear.
  static constexpr Menu kMenus[] = {
      {"SETTINGS", 900, "Appearance and interface options"},
      {"HELP", 950, "Quick help, logs and troubleshooting"},
      {"WHAT'S NEW", 1080, "What changed in this build"},
      {"REQUIREMENTS", 1400, "Build tools and dependency checks"},
  };
  for (size_t i = 0; i < std::size(kMenus); ++i) {
    const Menu& m = kMenus[i];
    // Skipped before the flow moves, so a hidden entry leaves no hole.
    if (width < m.min_width) continue;
    f.at(ImVec2(std::ceil(ui::text_size(Family::Semibold, 9.5f, m.caption).x + 20), 28));
    if (!shell_text_button(p, m.caption, m.tooltip).clicked) continue;
    switch (i) {
      case 0: requested = Page::Appearance; break;
      case 1: toggle_popup(app, OverviewPopup::QuickHelp); break;
      case 2: toggle_popup(app, OverviewPopup::WhatsNew); break;
      case 3: requested = Page::Requirements; break;
    }
  }
}

void title_bar_row(LauncherApp& app, const Palette& p, const ImRect& content, float width,
                   std::span<const Chip> chips, std::optional<Page>& requested) {
  const float cy = content.GetCenter().y;
  Flow f{content.Min.x, cy, 7, +1};
  f.gap(2);
  f.at(ImVec2(28, 28));
  // The button is drawn with the old value; a click shows in its chevron from the next frame.
  if (nav_toggle_button(p.text, p.text_muted, app.config.nav.rail).clicked) app.config.nav.rail = !app.config.nav.rail;
  f.at(ImVec2(14, 14));
  {
    ui::Response mark = ui::allocate(ImVec2(14, 14), ui::Sense::Hover);
    const ImVec2 m = mark.rect.GetCenter();
    const ImVec2 diamond[4] = {{m.x, m.y - 5.5f}, {m.x + 5.5f, m.y}, {m.x, m.y + 5.5f}, {m.x - 5.5f, m.y}};
    ImDrawList* dl = ui::painter();
    ui::fill_convex(dl, diamond, white(170));
    dl->AddPolyline(diamond, 4, ui::im(p.accent), ImDrawFlags_Closed, 1.0f);
  }
  const ImVec2 brand = ui::text_size(Family::Semibold, 10, "TARNWICK");
  // Adds 2.6 points of letter spacing for each of the 8 letters. The sync after the label then
  // replaces this estimate with the drawn right edge.
  f.at(ImVec2(brand.x + 2.6f * 8, brand.y));
  spaced_label("TARNWICK", 10, p.text, 2.6f);
  f.sync();
  f.gap(3);
  f.at(ImVec2(1, 14));
  {
    ui::Response bar = ui::allocate(ImVec2(1, 14), ui::Sense::Hover);
    const float x = bar.rect.GetCenter().x;
    ui::line(ui::painter(), ImVec2(x, bar.rect.Min.y), ImVec2(x, bar.rect.Max.y), 1, p.border_strong);
  }
  f.gap(4);
  const std::string title = qv::ascii_uppercase(page_title(app.page));
  const ImVec2 ts = ui::text_size(Family::Semibold, 8.5f, title);
  // This width leaves out the 1.6 letter spacing. That does no harm: a left-to-right flow places
  // by its left edge, and the sync below picks up the real end.
  f.at(ImVec2(ts.x, ts.y));
  spaced_label(title, 8.5f, p.accent_light, 1.6f);
  f.sync();
  f.gap(10);
  for (const Chip& chip : chips) {
    if (width < chip.min_width) continue;
    f.at(ImVec2(0, 26));  // the chip sizes itself
    ui::Response r = status_chip(p, chip.caption, chip.word.first, chip.word.second);
    // Must follow the chip directly: at() was given zero width, so only this moves the flow past
    // it.
    f.sync();
    ui::tooltip(r, chip.hover);
    if (r.clicked) requested = chip.opens;
  }
  // The two flows do not check each other's extent; a longer caption on either side may need
  // larger minimum widths.
  Flow right{content.Max.x, cy, 3, -1};
  title_bar_controls(app, p, right, width, requested);
}

}  // namespace

void title_bar(LauncherApp& app, const Palette& p, float width) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const ImRect content(origin, ImVec2(ui::avail_right(), window->Rect().Max.y - 3));
  const float l = content.Min.x, t = content.Min.y, r = content.Max.x, b = content.Max.y, w = r - l;
  ImDrawList* dl = ui::painter();
  if (ImGui::IsRectVisible(content.Min, content.Max)) {
    ui::line(dl, ImVec2(l, b), ImVec2(r, b), 1, p.border);
    ui::Mesh tint;
    const Color apex = with_alpha(p.accent, 10);
    // Two triangles share the faint accent point at 18% of the width on the top edge and fade to
    // nothing at the left and right edges, 16 points down. With a width of 1000 the glow peaks at
    // x = 180.
    tint.vertices = {{{l + 0.18f * w, t}, {}, apex},  {{l, t}, {}, kTransparent}, {{l, t + 16}, {}, kTransparent},
                     {{r, t}, {}, kTransparent}, {{r, t + 16}, {}, kTransparent}};
    tint.indices = {0, 1, 2, 0, 3, 4};
    ui::paint(dl, tint);
  }
  const auto [dl_left, dl_right] = drag_area_span(l, r);
  ImRect area(dl_left, t, dl_right, b);
  area.ClipWith(window->Rect());
  drag_area(area);

  // All three statuses are worked out on each call, including those of chips the width will hide.
  const Chip chips[] = {
      {"Game", "Game data status \u00b7 open Game Setup", 980, Page::GameSetup, game_data_status(app)},
      {"Build", "Compiled game status \u00b7 open Recompilation", 1080, Page::Recompilation, build_status(app)},
      {"Tools", "Build dependency status \u00b7 open Requirements", 1250, Page::Requirements, tools_status()},
  };
  std::optional<Page> requested;
  title_bar_row(app, p, content, width, chips, requested);
  // The page changes only after the whole row is drawn, so the title shown in this frame belongs
  // to the page it started with.
  if (requested) open_page(app, *requested);
}

}  // namespace tarnwick

/*
 * Turns the first gamepad that answers into one snapshot a frame and draws the settings page
 * around it. The page takes the snapshot, asks for the next repaint, runs a waiting key capture
 * and then draws its cards, so the readout and the map show the same moment of the pad. The map is
 * laid out in fractions of its canvas and scaled to pixels only while drawing. Its rows are joined
 * to the player's bindings by action name, which decides how bright a row is at rest. The pad
 * source and everything being edited live in LauncherApp.
 */
#include "tarnwick/pages/controls.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "tarnwick/gui/context.h"
#include "tarnwick/pages/controls_pad.h"
#include "tarnwick/pages/graphics.h"
#include "tarnwick/pages/key_bindings.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

using ui::Family;
namespace pb = qv::platform::pad_button;

// ---------------------------------------------------------------- the snapshot

namespace {

// The clamp is for the negative end: an int16_t reaches -32768, and -32768 / 32767 is just below
// -1, while 32767 gives exactly 1.
float axis(int16_t v) { return std::clamp(float(v) / 32767.0f, -1.0f, 1.0f); }

}  // namespace

// Filled by position, so the order must follow PadSnapshot's fields: the four axes come before the
// slot, and the triggers before the buttons. A trigger byte of 255 becomes 1.0.
PadSnapshot pad_snapshot(uint32_t slot, const qv::platform::PadState& s) {
  return {true,          axis(s.left_x),           axis(s.left_y),           axis(s.right_x), axis(s.right_y), slot,
          float(s.left_trigger) / 255.0f, float(s.right_trigger) / 255.0f, s.buttons};
}

// A lower slot wins when several pads are plugged in. With none, the default snapshot comes back:
// not connected, every axis, trigger and button at zero, so a caller must test `connected` before
// it trusts slot 0.
PadSnapshot probe_pads(qv::platform::PadSource& source) {
  for (uint32_t slot = 0; slot < qv::platform::kPadSlots; ++slot)
    if (auto state = source.read_slot(slot)) return pad_snapshot(slot, *state);
  return {};
}

// Created on the first call and kept in the application, so a source put there beforehand is used
// instead of the host's. The vibration test relies on this call having filled app.pad_source.
qv::platform::PadSource& controls_pad_source(LauncherApp& app) {
  if (!app.pad_source) app.pad_source = qv::platform::host_pad_source();
  return *app.pad_source;
}

// ---------------------------------------------------------------- the controller map

namespace {

// The face buttons sit by position: "X" on top is XInput's Y, "A" on the right is XInput's B.
const PadMapButton kPadMapButtons[] = {
    {"Menu", "Menu", "X", {0.715f, 0.180f}, {0.715f, 0.118f}, 0.034f, pb::kY, PadShape::Circle},
    {"Unit details", "Details", "Y", {0.630f, 0.280f}, {0.532f, 0.280f}, 0.036f, pb::kX, PadShape::Circle},
    {"Confirm", "Confirm", "A", {0.800f, 0.280f}, {0.798f, 0.364f}, 0.034f, pb::kB, PadShape::Circle},
    {"Cancel", "Cancel", "B", {0.715f, 0.380f}, {0.715f, 0.448f}, 0.030f, pb::kA, PadShape::Circle},
    {"Danger zone", "Danger", "ZL", {0.070f, 0.058f}, {0.070f, 0.104f}, 0, 0, PadShape::Pill},
    {"Previous unit", "Previous", "L", {0.175f, 0.058f}, {0.175f, 0.108f}, 0, pb::kLeftShoulder, PadShape::Pill},
    {"Next unit", "Next", "R", {0.825f, 0.058f}, {0.825f, 0.108f}, 0, pb::kRightShoulder, PadShape::Pill},
    {"Fast forward", "Fast fwd", "ZR", {0.930f, 0.058f}, {0.930f, 0.104f}, 0, 0, PadShape::Pill},
    {"Map", "Map", "\u2212", {0.455f, 0.215f}, {0.455f, 0.166f}, 0.019f, pb::kBack, PadShape::Circle},
    {"End turn", "End turn", "+", {0.575f, 0.215f}, {0.575f, 0.164f}, 0.022f, pb::kStart, PadShape::Square},
    {"Cursor up", "Up", "", {0.310f, 0.450f}, {0.310f, 0.450f}, 0, pb::kDpadUp, PadShape::None},
    {"Cursor down", "Down", "", {0.310f, 0.700f}, {0.310f, 0.700f}, 0, pb::kDpadDown, PadShape::None},
    {"Cursor left", "Left", "", {0.196f, 0.575f}, {0.196f, 0.575f}, 0, pb::kDpadLeft, PadShape::None},
    {"Cursor right", "Right", "", {0.424f, 0.575f}, {0.424f, 0.575f}, 0, pb::kDpadRight, PadShape::None},
    {"Camera", "Camera", "", {0.700f, 0.702f}, {0.700f, 0.702f}, 0, 0, PadShape::None},
};

// Runs clockwise on screen from the top edge, y growing downwards. The last point joins back to
// the first, so the order matters and no closing duplicate is needed. A change in the number of
// points must be matched in both outline constants, since pad_outline fills its array exactly.
const ImVec2 kOutline[kPadOutlineControlPoints] = {
    {0.403f, 0.095f}, {0.415f, 0.095f}, {0.430f, 0.075f}, {0.480f, 0.068f}, {0.560f, 0.066f}, {0.635f, 0.066f},
    {0.690f, 0.076f}, {0.740f, 0.094f}, {0.775f, 0.120f}, {0.815f, 0.148f}, {0.860f, 0.185f}, {0.895f, 0.215f},
    {0.925f, 0.300f}, {0.945f, 0.400f}, {0.960f, 0.520f}, {0.965f, 0.640f}, {0.955f, 0.760f}, {0.930f, 0.860f},
    {0.890f, 0.920f}, {0.840f, 0.940f}, {0.790f, 0.920f}, {0.760f, 0.860f}, {0.740f, 0.790f}, {0.700f, 0.745f},
    {0.620f, 0.735f}, {0.520f, 0.735f}, {0.420f, 0.735f}, {0.340f, 0.745f}, {0.300f, 0.790f}, {0.280f, 0.860f},
    {0.250f, 0.920f}, {0.200f, 0.940f}, {0.150f, 0.920f}, {0.110f, 0.860f}, {0.085f, 0.760f}, {0.075f, 0.640f},
    {0.080f, 0.520f}, {0.095f, 0.400f}, {0.115f, 0.300f}, {0.145f, 0.215f}, {0.180f, 0.185f}, {0.215f, 0.145f},
    {0.245f, 0.118f}, {0.290f, 0.092f}, {0.340f, 0.078f}, {0.386f, 0.072f},
};

// The four rows the left stick drives, and where its label starts: just
// right of the well's outer ring (0.235 + 0.066 of the width), on its centre line.
constexpr std::string_view kCursorActions[] = {"Cursor up", "Cursor down", "Cursor left", "Cursor right"};
// The 0.30 must stay equal to the left well's centre height in controller_map, and the x has to
// clear the ring's edge at 0.301.
const ImVec2 kLeftStickLabel{0.312f, 0.30f};

// The size test comes first because std::equal is given no end for `b` and would read past a
// shorter one. Bytes outside A to Z are compared as they are, whatever the locale.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. The minus
// sign U+2212 is three bytes long and counts as one; size() would make a shape sized from it too
// wide.
size_t glyph_chars(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (uint8_t(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::span<const PadMapButton> pad_map_buttons() { return kPadMapButtons; }
std::span<const ImVec2> pad_outline_control_points() { return kOutline; }

// Each control point starts a segment that runs to the next one, with the neighbours on both sides
// shaping the bend. 46 segments of 10 samples fill the 460 places exactly.
void pad_outline(std::array<ImVec2, kPadOutlinePoints>& out) {
  constexpr size_t n = kPadOutlineControlPoints;
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    // The indices wrap, which closes the curve. Adding n before taking 1 away keeps i = 0 from
    // underflowing: (0 + 46 - 1) % 46 is 45, the last point.
    const ImVec2 p0 = kOutline[(i + n - 1) % n], p1 = kOutline[i], p2 = kOutline[(i + 1) % n],
                 p3 = kOutline[(i + 2) % n];
    // Stops at t = 0.9. At t = 0 the formula reduces to a1, the control point itself, and at t = 1
    // to a2, which the next segment emits as its own first sample.
    for (int step = 0; step < 10; ++step) {
      const float t = float(step) / 10.0f, t2 = t * t, t3 = t2 * t;
      auto at = [&](float a0, float a1, float a2, float a3) {
        return 0.5f * (2 * a1 + (a2 - a0) * t + (2 * a0 - 5 * a1 + 4 * a2 - a3) * t2 + (3 * a1 - a0 - 3 * a2 + a3) * t3);
      };
      out[k++] = ImVec2(at(p0.x, p1.x, p2.x, p3.x), at(p0.y, p1.y, p2.y, p3.y));
    }
  }
}

// At rest a bound button fills at 34 and an unbound one at 10. Travel adds up to 120, so a bound
// trigger pulled halfway gives 60 + 34 = 94 and a full pull 154. A pressed button is raised to at
// least 150, bound or not. The clamp keeps the conversion to a byte in range if travel leaves
// 0..1.
PadButtonLook pad_button_look(bool bound, bool lit, float travel) {
  float fill = travel * 120.0f + (bound ? 34.0f : 10.0f);
  if (lit) fill = std::max(fill, 150.0f);
  fill = std::clamp(fill, 0.0f, 255.0f);
  return {uint8_t(fill), uint8_t(lit ? 220 : bound ? 170 : 55), lit};
}

// The pointer leads into the caller's bindings, so it holds only while that list is left
// unchanged. Null means no binding names the action.
const Binding* binding_for(std::span<const Binding> bindings, std::string_view action) {
  for (const Binding& b : bindings)
    if (ascii_iequal(b.action, action)) return &b;
  return nullptr;
}

// Paints in layers, each over the one before: outline, grips, stick wells, d-pad, then the table's
// buttons and labels. The canvas is at most 470 wide with a fixed ratio, so at full width it is
// about 336.5 high. Radii and line lengths taken from `w` shrink with it, while text sizes, stroke
// widths and pill sizes stay in pixels.
void controller_map(const Palette& p, std::span<const Binding> bindings, const PadSnapshot& pad) {
  const float w = std::min(ui::avail_width(), 470.0f), h = 0.716f * w;
  const ui::Response canvas = ui::allocate(ImVec2(w, h), ui::Sense::Hover);
  ui::record(canvas, gui::Role::Image, "Controller map", gui::Action::None);
  ImDrawList* dl = ui::painter();
  const ImVec2 o = canvas.rect.Min;
  auto at = [&](ImVec2 f) { return ImVec2(o.x + f.x * w, o.y + f.y * h); };
  auto accent = [&](int alpha) { return with_alpha(p.accent, uint8_t(alpha)); };

  std::array<ImVec2, kPadOutlinePoints> outline;
  pad_outline(outline);
  for (ImVec2& q : outline) q = at(q);
  // Three strokes over the same points, from wide and faint to narrow and opaque, make the glow.
  // The opaque one must come last or the wider ones would tint it.
  for (auto [width, alpha] : {std::pair{9.0f, 14}, {4.5f, 40}, {2.0f, 255}})
    dl->AddPolyline(outline.data(), int(outline.size()), ui::im(accent(alpha)), ImDrawFlags_Closed, width);

  for (ImVec2 grip : {ImVec2(0.18f, 0.705f), ImVec2(0.822f, 0.705f)})
    ui::stroke_circle(dl, at(grip), 0.02f * w, 1.5f, accent(90));

  const float outer = 0.066f * w, inner = 0.045f * w;
  auto well = [&](ImVec2 centre, float x, float y) {
    const ImVec2 c = at(centre);
    ui::stroke_circle(dl, c, outer, 2.0f, accent(150));
    ui::stroke_circle(dl, c, inner, 1.5f, accent(90));
    if (!pad.connected) return;
    // Small readings of up to 0.02, as a resting stick can give, leave the dot faint. The dot
    // still moves by them.
    const bool moved = std::max(std::fabs(x), std::fabs(y)) > 0.02f;
    // The y is subtracted because the stick counts upwards and the screen downwards. At full tilt
    // along one axis the centre sits at 0.66 of the outer radius; with the dot's own 0.26 it
    // reaches 0.92 and stays inside the ring.
    ui::fill_circle(dl, ImVec2(c.x + x * 0.66f * outer, c.y - y * 0.66f * outer), 0.26f * outer,
                    accent(moved ? 255 : 90));
  };
  well({0.235f, 0.30f}, pad.left_x, pad.left_y);
  well({0.70f, 0.575f}, pad.right_x, pad.right_y);
  // The left stick has no row of its own: it moves the cursor, as the cursor
  // rows' pad texts say ("D-pad up / Left stick"). Its label stands beside
  // the well, not under it: under it, "Cursor" sat just above the d-pad's
  // "Up" and the pair read as the one action "Cursor up".
  const bool cursor_bound = std::ranges::any_of(kCursorActions, [&](std::string_view a) {
    return binding_for(bindings, a) != nullptr;
  });
  // One bound direction out of the four is enough for the label to count as bound.
  const Color cursor = cursor_bound ? p.text_secondary : with_alpha(p.text_muted, 120);
  const ImVec2 cursor_at = at(kLeftStickLabel);
  ui::paint_text(dl, cursor_at, Family::Proportional, 10.0f, cursor, "Cursor");
  {
    const ImVec2 size = ui::text_size(Family::Proportional, 10.0f, "Cursor");
    ui::Response r;
    // Matches the painted text: it starts at cursor_at.x and is centred on cursor_at.y. The label
    // is painted straight onto the draw list, so its rectangle and id have to be made by hand for
    // the record.
    r.rect = ImRect(cursor_at.x, cursor_at.y - size.y / 2, cursor_at.x + size.x, cursor_at.y + size.y / 2);
    r.id = ui::make_id("pad-map-left-stick");
    ui::record(r, gui::Role::Label, "Cursor", gui::Action::None, true,
               cursor_bound ? "left stick" : "left stick, no cursor binding", false);
  }

  const ImVec2 dpad = at({0.31f, 0.575f});
  struct Arm {
    ImVec2 offset, size;
    uint16_t bit;
  };
  // Each arm is shifted by half its own length, so its inner end lies on the d-pad's centre and
  // the four form a cross. Vertical lengths come from the height and horizontal ones from the
  // width: at 470 wide they are about 31.6 and 32 pixels.
  const Arm arms[] = {{{0, -0.047f * h}, {0.045f * w, 0.094f * h}, pb::kDpadUp},
                      {{0, 0.047f * h}, {0.045f * w, 0.094f * h}, pb::kDpadDown},
                      {{-0.034f * w, 0}, {0.068f * w, 0.045f * w}, pb::kDpadLeft},
                      {{0.034f * w, 0}, {0.068f * w, 0.045f * w}, pb::kDpadRight}};
  for (const Arm& a : arms) {
    const ImVec2 c(dpad.x + a.offset.x, dpad.y + a.offset.y);
    const bool on = pad.connected && (pad.buttons & a.bit);
    ui::fill_rect(dl, ImRect(c.x - a.size.x / 2, c.y - a.size.y / 2, c.x + a.size.x / 2, c.y + a.size.y / 2), 3,
                  accent(on ? 210 : 70));
  }

  for (const PadMapButton& b : kPadMapButtons) {
    const Binding* binding = binding_for(bindings, b.action);
    // Rows with mask 0, the two triggers and the camera, are not lit this way; the triggers
    // brighten through `travel` instead.
    const bool lit = pad.connected && b.mask != 0 && (pad.buttons & b.mask);
    float travel = 0;
    // Compared with the table's own action text, case included. Renaming either trigger row there
    // without changing it here would leave that button without its travel.
    if (pad.connected && b.action == "Danger zone") travel = pad.left_trigger;
    if (pad.connected && b.action == "Fast forward") travel = pad.right_trigger;
    const PadButtonLook look = pad_button_look(binding != nullptr, lit, travel);
    // Rows without a glyph get no shape, record or tooltip here. The d-pad directions were already
    // drawn as arms, yet their labels below still light up with the press.
    if (!b.glyph.empty()) {
      const ImVec2 c = at(b.position);
      ImRect shape;
      if (b.shape == PadShape::Circle) {
        const float r = b.radius * w;
        ui::fill_circle(dl, c, r, accent(look.fill_alpha));
        ui::stroke_circle(dl, c, r, 1.5f, accent(look.stroke_alpha));
        shape = ImRect(c.x - r, c.y - r, c.x + r, c.y + r);
      } else if (b.shape == PadShape::Square) {
        const float r = b.radius * w;
        shape = ImRect(c.x - r, c.y - r, c.x + r, c.y + r);
        ui::fill_rect(dl, shape, 3, accent(look.fill_alpha));
        ui::stroke_inside(dl, shape, 3, 1.5f, accent(look.stroke_alpha));
      } else {
        // Pills are sized in pixels: 22 for one character and 6 more for each further one, so "L"
        // is 22 wide and "ZL" 28. The subtraction is unsigned and relies on the glyph not being
        // empty, as tested above.
        const float pw = float(glyph_chars(b.glyph) - 1) * 6.0f + 22.0f;
        shape = ImRect(c.x - pw / 2, c.y - 11, c.x + pw / 2, c.y + 11);
        ui::fill_rect(dl, shape, 6, accent(look.fill_alpha));
        ui::stroke_inside(dl, shape, 6, 1.0f, accent(look.stroke_alpha));
      }
      ui::paint_text(dl, ImVec2(c.x, c.y), Family::Semibold, 11.0f, binding ? p.text : with_alpha(p.text, 90),
                     b.glyph, ui::Align::Center);
      ui::Response r;
      r.rect = shape;
      r.id = ui::make_id(fmt::format("pad-map-{}", b.action));
      // The recorded value spells out the alphas, so the look can be read without the pixels: an
      // idle bound button gives "fill 34, stroke 170".
      ui::record(r, gui::Role::Image, b.glyph, gui::Action::None, true,
                 fmt::format("fill {}, stroke {}", look.fill_alpha, look.stroke_alpha), lit);
      if (binding) {
        // Nine pixels of margin make the small shapes easier to hit. Clipping to the window keeps
        // a button that is scrolled out of view from answering, and the window test does so for
        // one covered by another window.
        ImRect area = ui::grow(shape, 9);
        area.ClipWith(ImGui::GetCurrentWindow()->ClipRect);
        r.hovered = ImGui::IsMouseHoveringRect(area.Min, area.Max) && ImGui::IsWindowHovered();
        ui::tooltip(r, fmt::format("{}  \u00b7  {}", binding->action, binding->pad));
      }
    }
    // A press outranks the binding state, so an unbound button still shows in the accent colour
    // while held.
    const Color label = lit ? p.accent : binding ? p.text_secondary : with_alpha(p.text_muted, 120);
    ui::paint_text(dl, at(b.label_position), Family::Proportional, 10.0f, label, b.label, ui::Align::Center);
  }
}

void controller_map_card(std::string_view caption, const Palette& p, std::span<const Binding> bindings,
                         const PadSnapshot& pad) {
  section_caption(p.accent, caption);
  ui::space(8);
  ui::label("Where each action sits on the pad. Hover a button for its binding; the table below edits it.",
            {Family::Proportional, 12.5f, p.text_muted});
  controller_map(p, bindings, pad);
}

// ---------------------------------------------------------------- the page

void controls_page(LauncherApp& app, const Palette& p) {
  page_header(p, "Controls", "Bind the game's actions to your keyboard and controller.");
  // Read once and handed to both cards; a second read further down could show a press in one card
  // and not in the other.
  const PadSnapshot pad = probe_pads(controls_pad_source(app));
  // The pad's live state while one answers (or a binding waits for a press);
  // without one, a look a second finds a pad plugged in.
  const bool live = pad.connected || app.binding_capture;
  gui::GuiContext::current().request_repaint(std::chrono::milliseconds(live ? 20 : 1000));
  warning_card(p, "The game reads player 1 from the first XInput gamepad, with buttons mapped by position to the "
                  "Nintendo layout. The pad settings below are written to the game's controls.ini, which is where it "
                  "reads them.");
  // Runs before the cards are drawn, so a binding it changes already appears in this frame's map
  // and table.
  key_capture_step(gui::GuiContext::current().key_presses(), app.binding_capture, app.config.input.bindings);
  auto card = [&](const std::function<void()>& body) {
    settings_card(p, body);
  };
  card([&] { pad_test_section("Controller", pad, p, app); });
  card([&] { controller_map_card("Controller map", p, app.config.input.bindings, pad); });
  card([&] { pad_tuning_section("Pad tuning", app, p); });
  card([&] { bindings_card("Bindings", p, app.config.input.bindings, app.pending_confirm, app.binding_capture); });
}

}  // namespace tarnwick

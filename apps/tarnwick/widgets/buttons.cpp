/*
 * Draws the controls in immediate mode: a call reserves its rectangle, reads this frame's input
 * from the response, paints from back to front and finally records the control with its role, name
 * and state. The clickable ones ease their hover look through a value animated under a key derived
 * from the widget's id. Switch and slider values belong to the caller and are changed before
 * painting, so the picture and the record already show the new value in the frame of the input.
 * Page selection and group expansion are only passed in, so the caller must act on the click.
 */
#include "tarnwick/widgets/buttons.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "tarnwick/widgets/icons.h"
#include "tarnwick/widgets/shapes.h"

namespace tarnwick {

namespace {

using ui::Family;

// Seeding the hash with the widget's id gives each widget its own hover animation, apart from the
// "selected" and "on" ones that are keyed the same way.
ImGuiID hover_key(ImGuiID id) { return ImHashStr("hover", 0, id); }

Color white(uint8_t a) { return with_alpha(kWhite, a); }
// Rounds and clamps first, because an animated product may be fractional or leave 0..255: 18 + 12
// * 0.5 gives 24, and 300 gives 255 instead of wrapping.
uint8_t alpha_of(float v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

// ---------------------------------------------------------------- buttons

namespace {
constexpr float kActionTextSize = 13.0f;
}  // namespace

float action_button_width(std::string_view id_label, bool primary) {
  // As in the toolkit, "##" starts a part of the id that is not shown.
  const std::string_view label = id_label.substr(0, id_label.find("##"));
  // The padding is the sum of both sides, 19 px each for a primary button. A label 50.2 px wide
  // gives 88.2, rounded up to 89, so the text is never short of room.
  return std::ceil(ui::text_size(Family::Semibold, kActionTextSize, label).x + (primary ? 38.0f : 28.0f));
}

ui::Response action_button(const Palette& p, std::string_view id_label, bool enabled, bool primary) {
  constexpr float kSize = kActionTextSize, kRadius = 10.0f;
  std::string_view label = id_label.substr(0, id_label.find("##"));
  ImVec2 size(action_button_width(id_label, primary), action_button_height());
  // Hashed from the full text with its "##" part, so two buttons that both show "Open" can still
  // have different ids.
  ImGuiID id = ui::make_id(id_label);
  // A disabled button takes the same space, so the layout does not shift when it is enabled, but
  // it senses no clicks.
  ui::Response r = ui::allocate(size, enabled ? ui::Sense::Click : ui::Sense::Hover, id);
  ImDrawList* dl = ui::painter();
  ImVec2 centre = r.rect.GetCenter();
  if (!enabled) {
    ui::fill_rect(dl, r.rect, kRadius, white(4));
    ui::stroke_inside(dl, r.rect, kRadius, 1.0f, p.border);
    ui::paint_text(dl, centre, Family::Semibold, kSize, with_alpha(p.text_muted, 200), label, ui::Align::Center);
    // Cleared before the record, so neither that nor the caller sees a disabled button as focused.
    r.focused = false;
    ui::record(r, gui::Role::Button, label, gui::Action::Click, false);
    return r;
  }
  float h = ui::animate(hover_key(r.id), r.hovered);
  if (primary) {
    // Holding the button wins over the hover blend and takes effect at once, without easing.
    Color fill = r.held ? p.accent_pressed : h > 0 ? mix(p.accent, p.accent_hover, h) : p.accent;
    ui::fill_rect(dl, r.rect, kRadius, fill);
    ImRect upper(r.rect.Min, ImVec2(r.rect.Max.x, centre.y));
    ui::paint(dl, paint_gradient_rect(upper, kRadius, white(alpha_of(18 + 12 * h)), kTransparent));
    ui::stroke_inside(dl, r.rect, kRadius, 1.0f, white(36));
    ui::paint_text(dl, centre, Family::Semibold, kSize, p.on_accent, label, ui::Align::Center);
  } else {
    Color hover_fill = mix(p.control, p.accent, 0.22f);
    ui::fill_rect(dl, r.rect, kRadius, mix(p.control, hover_fill, h));
    ui::stroke_inside(dl, r.rect, kRadius, 1.0f, mix(p.border_strong, p.accent, 0.8f * h));
    ui::paint_text(dl, centre, Family::Semibold, kSize, p.text, label, ui::Align::Center);
  }
  // The ring lies 2 px outside the button, hence a corner radius of 12 against the button's 10:
  // the two curves stay parallel.
  if (r.focused) ui::stroke_outside(dl, ui::grow(r.rect, 2), 12, 1.5f, p.accent_light);
  ui::pointing_hand(r);
  ui::record(r, gui::Role::Button, label, gui::Action::Click, true);
  return r;
}

bool close_button(Color rest, Color hover) {
  ui::Response r = ui::allocate(ImVec2(28, 28), ui::Sense::Click, ui::make_id("##close"));
  ImDrawList* dl = ui::painter();
  float h = ui::animate(hover_key(r.id), r.hovered);
  if (h > 0) ui::fill_rect(dl, r.rect, 7, white(alpha_of(8 * h)));
  ImVec2 c = r.rect.GetCenter();
  Color col = mix(rest, hover, h);
  ui::line(dl, ImVec2(c.x - 4, c.y - 4), ImVec2(c.x + 4, c.y + 4), 1.35f, col);
  ui::line(dl, ImVec2(c.x + 4, c.y - 4), ImVec2(c.x - 4, c.y + 4), 1.35f, col);
  ui::tooltip(r, "Close");
  ui::pointing_hand(r);
  ui::record(r, gui::Role::Button, "Close", gui::Action::Click);
  return r.clicked;
}

// ---------------------------------------------------------------- navigation rail

ui::Response rail_button(const Palette& p, Page page, bool selected, bool compact) {
  // The title also makes the id, so the entries of one rail need different titles.
  std::string_view title = page_title(page);
  ui::Response r = ui::allocate(ImVec2(ui::avail_width(), compact ? 38.0f : 32.0f), ui::Sense::Click,
                                ui::make_id(fmt::format("rail-{}", title)));
  ImDrawList* dl = ui::painter();
  float h = ui::animate(hover_key(r.id), r.hovered);
  float s = ui::animate(ImHashStr("selected", 0, r.id), selected);
  ImRect hl = compact ? ui::shrink(r.rect, 5, 5, 5, 5) : ui::shrink(r.rect, 6, 6, 1, 1);
  // Selection outranks hover. After an entry is deselected its accent fades out first, and the
  // hover wash appears only once s is back at 0.
  if (s > 0) {
    ui::fill_rect(dl, hl, 8, with_alpha(p.accent, alpha_of(190 * s)));
    ui::stroke_inside(dl, hl, 8, 1.0f, with_alpha(p.accent_light, alpha_of(75 * s)));
  } else if (h > 0) {
    ui::fill_rect(dl, hl, 8, white(alpha_of(7 * h)));
  }
  if (r.focused) ui::stroke_inside(dl, hl, 8, 1.0f, p.highlight);
  float cy = r.rect.GetCenter().y;
  ImVec2 ic(hl.Min.x + 16, cy);
  // Icon and title switch to white on the flag itself, while the highlight behind them eases in
  // with s.
  paint_icon(page, dl, ImRect(ic.x - 8, ic.y - 8, ic.x + 8, ic.y + 8),
             selected ? kWhite : mix(p.text_muted, p.accent_light, h));
  if (!compact)
    ui::paint_text(dl, ImVec2(hl.Min.x + 32, cy), Family::Semibold, 11.5f,
                   selected ? kWhite : mix(p.text_secondary, p.text, h), title);
  // Beside the rail, level with the entry: under it the tooltip covered the
  // entries below and, wider than the rail, the page next to them.
  ui::tooltip_beside(r, compact ? std::string(title) : fmt::format("{}  \u00b7  {}", title, page_group(page)),
                     r.rect.Max.x + 10);
  ui::pointing_hand(r);
  ui::record(r, gui::Role::Button, title, gui::Action::Click, true, {}, selected);
  return r;
}

ui::Response rail_group_header(const Palette& p, std::string_view caption, bool divider, bool marked,
                               bool chevron_down) {
  float w = ui::avail_width();
  // A divider takes half the height of a header, ignores the caption and the other flags, and
  // returns a response that senses no clicks. It has no id of its own and leaves no record.
  if (divider) {
    ui::Response r = ui::allocate(ImVec2(w, 14), ui::Sense::Hover);
    float cy = r.rect.GetCenter().y;
    ui::line(ui::painter(), ImVec2(r.rect.Min.x + 14, cy), ImVec2(r.rect.Max.x - 14, cy), 1.0f,
             with_alpha(p.border, 180));
    return r;
  }
  ui::Response r = ui::allocate(ImVec2(w, 28), ui::Sense::Click, ui::make_id(fmt::format("group-{}", caption)));
  ImDrawList* dl = ui::painter();
  float h = ui::animate(hover_key(r.id), r.hovered);
  float cy = r.rect.GetCenter().y, left = r.rect.Min.x, right = r.rect.Max.x;
  if (marked) ui::fill_rect(dl, ImRect(left + 13, cy - 6.5f, left + 15, cy + 6.5f), 1, p.accent_light);
  if (h > 0) ui::fill_rect(dl, ui::shrink(r.rect, 6, 6, 1, 1), 6, white(alpha_of(4 * h)));
  // Only ASCII letters are raised, so the bytes of multi-byte UTF-8 characters pass through
  // intact. The id and the record keep the caption as given.
  std::string upper(caption);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  ui::paint_text(dl, ImVec2(left + 20, cy), Family::Semibold, 9.0f,
                 marked ? p.accent_light : mix(p.text_muted, p.text, h), upper);
  ImVec2 c(right - 20, cy);
  Color chev = mix(p.text_muted, p.accent_light, h);
  ImVec2 pts[3];
  // Points down for an expanded group and right for a collapsed one, each shape centred on c.
  if (chevron_down) pts[0] = {c.x - 3, c.y - 1.5f}, pts[1] = {c.x, c.y + 1.5f}, pts[2] = {c.x + 3, c.y - 1.5f};
  else pts[0] = {c.x - 1.5f, c.y - 3}, pts[1] = {c.x + 1.5f, c.y}, pts[2] = {c.x - 1.5f, c.y + 3};
  ui::polyline(dl, pts, 1.2f, chev);
  if (r.focused) ui::stroke_inside(dl, ui::shrink(r.rect, 4, 4, 1, 1), 6, 1.0f, p.highlight);
  ui::pointing_hand(r);
  ui::record(r, gui::Role::Button, caption, gui::Action::Click, true, chevron_down ? "expanded" : "collapsed");
  return r;
}

// ---------------------------------------------------------------- switch

ui::Response toggle_switch(const Palette& p, bool& on, std::string_view name) {
  ui::Response r = ui::allocate(ImVec2(40, 22), ui::Sense::Click, ui::make_id(fmt::format("switch-{}", name)));
  // Flipped before anything is painted or recorded: the animation then starts towards the new side
  // in this frame.
  if (r.clicked) {
    on = !on;
    r.changed = true;
  }
  ImDrawList* dl = ui::painter();
  float t = ui::animate(ImHashStr("on", 0, r.id), on);
  const ImRect& b = r.rect;
  ui::fill_rect(dl, b, 11, mix(p.control, p.accent, t));
  ui::stroke_inside(dl, b, 11, 1.0f, r.hovered ? p.accent_light : p.border);
  ui::fill_rect(dl, ImRect(b.Min.x + 9, b.Min.y + 2, b.Max.x - 9, b.Min.y + 7), 3, white(26));
  // The centre stays 11 px from either end. On the 40 px wide switch it runs from 11 at t = 0
  // through 20 at 0.5 to 29 at 1.
  ImVec2 knob((b.Min.x + 11) * (1 - t) + (b.Max.x - 11) * t, b.GetCenter().y);
  ui::fill_circle(dl, knob, 8.0f, on ? kWhite : p.text_secondary);
  ui::fill_circle(dl, ImVec2(knob.x - 2.2f, knob.y - 2.4f), 2.6f, white(on ? 90 : 40));
  ui::stroke_circle(dl, knob, 8.0f, 1.0f, with_alpha(kBlack, 26));
  if (r.focused) ui::stroke_outside(dl, ui::grow(b, 3), 13, 1.5f, p.highlight);
  ui::pointing_hand(r);
  ui::record(r, gui::Role::Switch, name, gui::Action::Toggle, true, on ? "on" : "off", on);
  return r;
}

// ---------------------------------------------------------------- sliders

std::string slider_value_text(float value, uint16_t decimals, std::string_view suffix) {
  // Ties round away from zero, as the pages promise; fmt alone would round 12.5 to "12".
  double scale = std::pow(10.0, decimals);
  double v = double(value);
  // Rounds the magnitude and puts the sign back: -12.5 with no decimals becomes floor(13.0) = 13,
  // then -13. Beyond 15 decimals the scaled value would need more digits than a double holds, so
  // the value goes to fmt unrounded.
  double rounded = decimals <= 15 ? std::copysign(std::floor(std::abs(v) * scale + 0.5) / scale, v) : v;
  return fmt::format("{:.{}f}{}", rounded, int(decimals), suffix);
}

// In a monospaced font the width follows the number of characters, which within a range is
// greatest at one of its ends. Both are measured because the minimum can be the longer: "-100"
// against "5".
float slider_value_width(float minimum, float maximum, uint16_t decimals, std::string_view suffix) {
  const auto w = [&](float v) { return ui::text_size(Family::Monospace, 11.5f, slider_value_text(v, decimals, suffix)).x; };
  return std::ceil(std::max({kSliderValueColumn, w(minimum), w(maximum)}));
}

ui::Response labelled_slider(const SliderOptions& s, const Palette& p) {
  // Measured besides the range ends, for a value that starts outside the range and may be longer
  // than both. A value set by dragging lies within the range, so the column need not be measured
  // again.
  std::string text = slider_value_text(s.value, s.decimals, s.suffix);
  // The value's column is as wide as the range's widest value, never the
  // current text: sliders of one card then share their track, and a track
  // does not move under the pointer while its value grows a digit.
  const float text_w = std::max(slider_value_width(s.minimum, s.maximum, s.decimals, s.suffix),
                                ui::text_size(Family::Monospace, 11.5f, text).x);
  float slider_w = ImGui::CalcItemWidth();
  // With an item width of 200 and a 56 px value column the slider asks for 268 px, or less if less
  // is available. It never goes under 150, even where that exceeds the space left.
  float width = std::max(std::min(ui::avail_width(), slider_w + text_w + 12), 150.0f);
  ui::Response r = ui::allocate(ImVec2(width, 22), s.interactive ? ui::Sense::ClickAndDrag : ui::Sense::Hover,
                                ui::make_id(fmt::format("slider-{}", s.name)));
  const ImRect& b = r.rect;
  float cy = b.GetCenter().y;
  ImRect track(b.Min.x + 2, cy - 3.5f, b.Max.x - text_w - 12, cy + 3.5f);
  // The floor keeps the division for the knob position from being by zero when both ends are
  // equal.
  float range = std::max(std::abs(s.maximum - s.minimum), 1.19e-7f);
  // A logarithmic scale needs a minimum above zero, as it divides by it and takes logarithms;
  // otherwise the slider is linear.
  bool log = s.logarithmic && s.minimum > 0;
  if (s.interactive && (r.dragged || r.clicked)) {
    float mx = ImGui::GetIO().MousePos.x;
    if (ImGui::IsMousePosValid()) {
      float u = std::clamp((mx - track.Min.x) / std::max(track.GetWidth(), 1.0f), 0.0f, 1.0f);
      // Halfway along the track gives 25 on a linear range of 0 to 50, but 10 on a logarithmic one
      // of 1 to 100, where equal steps multiply the value by equal factors.
      float v = log ? s.minimum * std::pow(s.maximum / s.minimum, u) : s.minimum + range * u;
      if (u >= 1.0f) v = log ? s.maximum : s.minimum + range;  // the far end stores exactly the maximum
      // Holding the pointer still yields the same number again and so reports no further change.
      if (v != s.value || std::isnan(v) || std::isnan(s.value)) {
        s.value = v;
        r.changed = true;
        text = slider_value_text(s.value, s.decimals, s.suffix);
      }
    }
  }
  // The inverse of the mapping above: 10 on a logarithmic 1 to 100 lands at 0.5. Values below the
  // minimum are raised to it first, since zero or a negative number has no logarithm to place.
  float pos = log ? std::log(std::max(s.value, s.minimum) / s.minimum) / std::log(s.maximum / s.minimum)
                  : (s.value - s.minimum) / range;
  // NaN comes from a NaN value or from a logarithmic range with equal ends, where 0 is divided by
  // 0. It is tested first because a clamp would let it through.
  pos = std::isnan(pos) ? 0.0f : std::clamp(pos, 0.0f, 1.0f);
  // A drag counts as hover, as the pointer may leave the rectangle while it still moves the knob.
  float h = s.interactive ? ui::animate(hover_key(r.id), r.hovered || r.dragged) : 0.0f;

  ImDrawList* dl = ui::painter();
  ui::fill_rect(dl, track, 4, mix(p.control, p.chrome, 0.35f));
  ui::stroke_inside(dl, track, 4, 1.0f, with_alpha(p.accent, 50));
  float fill_end = track.Min.x + track.GetWidth() * pos;
  if (fill_end - track.Min.x > 1) {
    struct Halo {
      float grow;
      uint8_t alpha;
    };
    for (Halo halo : {Halo{2, 18}, Halo{4, 10}}) {
      // The two glows reach 1 and 2 px above and below the track at rest, and 3 and 6 px at full
      // hover.
      float g = halo.grow * (0.5f + h);
      ui::fill_rect(dl, ImRect(track.Min.x, track.Min.y - g, fill_end, track.Max.y + g), 6,
                    with_alpha(p.accent, halo.alpha));
    }
    ImRect filled(track.Min, ImVec2(fill_end, track.Max.y));
    ui::fill_rect(dl, filled, 4, p.accent);
    ui::paint(dl, paint_gradient_rect(ImRect(filled.Min, ImVec2(fill_end, cy)), 4, white(70), kTransparent));
  }
  float radius = 7 + h;
  ImVec2 knob(fill_end, cy);
  if (s.interactive) {
    ui::fill_circle(dl, knob, radius + 4, with_alpha(p.accent, alpha_of(14 + 20 * h)));
    ui::fill_circle(dl, knob, radius, lighten(p.accent_light, 0.25f));
  } else {
    ui::fill_circle(dl, knob, radius, p.text_muted);
  }
  ui::stroke_circle(dl, knob, radius, 1.0f, white(150));
  ui::fill_circle(dl, ImVec2(knob.x - 0.3f * radius, knob.y - 0.3f * radius), 0.32f * radius, white(130));
  ui::paint_text(dl, ImVec2(b.Max.x, cy), Family::Monospace, 11.5f, s.interactive ? p.text : p.text_muted, text,
                 ui::Align::Right);
  if (s.interactive) ui::pointing_hand(r);
  ui::record(r, gui::Role::Slider, s.name, gui::Action::SetValue, s.interactive, text);
  return r;
}

std::optional<std::pair<std::string, float>> percent_slider(const Palette& p, std::string_view key, float fraction,
                                                            std::string_view name) {
  // A local copy that the slider writes through the reference in its options. A stored 0.8 shows
  // as "80 %" with the knob at the far end and stays so until the user moves it.
  float shown = std::round(fraction * 100.0f);  // half away from zero
  ui::Response r = labelled_slider({shown, 0, 50, 0, " %", false, true, name}, p);
  if (!r.changed) return std::nullopt;
  // A drag leaves an unrounded number such as 31.4, which is handed back as 0.31. A move within
  // the same percent still counts as a change and returns that same fraction.
  return std::pair{std::string(key), std::max(std::round(shown), 0.0f) / 100.0f};
}

// ---------------------------------------------------------------- progress bar

void progress_bar(Color track, Color bar, std::optional<float> fraction) {
  ui::Response r = ui::allocate(ImVec2(ui::avail_width(), 7), ui::Sense::Hover);
  const ImRect& b = r.rect;
  float h = b.GetHeight(), slant = 0.55f * h, width = b.GetWidth();
  float l = b.Min.x, t = b.Min.y, rt = b.Max.x, bt = b.Max.y;
  ImDrawList* dl = ui::painter();
  // The top edge is shifted right by the slant, 3.85 px at a height of 7, so both ends lean like a
  // slash. The filled part uses the same slant to keep its ends parallel to these.
  ImVec2 quad[4] = {{l + 1 + slant, t}, {rt - 1, t}, {rt - 1 - slant, bt}, {l + 1, bt}};
  ui::fill_convex(dl, quad, track);
  if (Color c = with_alpha(bar, 40); c.a) dl->AddPolyline(quad, 4, ui::im(c), ImDrawFlags_Closed, 1.0f);
  float start = 0, end = 0;
  if (fraction) {
    end = std::clamp(*fraction, 0.0f, 1.0f) * width;
  } else {
    double time = gui::GuiContext::current().time();
    // The fraction is taken in double precision before the cast; a large clock value in a float
    // would lose the small steps and make the motion jerk.
    float phase = float(time * 0.7 - std::floor(time * 0.7));
    float seg = 0.28f * width;
    // The segment enters from beyond the left end and leaves past the right one. At width 100 it
    // is 28 long: phase 0.5 gives 36 to 64, phase 0.1 gives -15.2 to 12.8. The end is worked out
    // before the start is cut to 0, or the entering part would be drawn at full length.
    start = (width + seg) * phase - seg;
    end = std::min(start + seg, width);
    start = std::max(start, 0.0f);
    // Without this the segment would stand still until something else caused a frame.
    gui::GuiContext::current().request_repaint();
  }
  if (end > start) {
    ImVec2 tl(l + 1 + start + slant, t), tr(l + end, t), br(l + end - slant, bt), bl(l + 1 + start, bt);
    ImVec2 shape[4] = {tl, tr, br, bl};
    ui::fill_convex(dl, shape, bar);
    // The point at share k of the way from a to z. With 0.45 down both slanted sides, the sheen
    // covers the upper part and follows the slant.
    auto down = [](ImVec2 a, ImVec2 z, float k) { return ImVec2(a.x + (z.x - a.x) * k, a.y + (z.y - a.y) * k); };
    ImVec2 sheen[4] = {tl, tr, down(tr, br, 0.45f), down(tl, bl, 0.45f)};
    ui::fill_convex(dl, sheen, with_alpha(kWhite, 45));
    ui::line(dl, tl, bl, 1.2f, with_alpha(kWhite, 120));
  }
  // Clamped like the painted bar, so 1.2 reads "100%"; the endless animation reports an empty
  // value.
  std::string value = fraction ? fmt::format("{:.0f}%", std::clamp(*fraction, 0.0f, 1.0f) * 100) : std::string();
  ui::record(r, gui::Role::ProgressBar, "Progress", gui::Action::None, true, value);
}

}  // namespace tarnwick

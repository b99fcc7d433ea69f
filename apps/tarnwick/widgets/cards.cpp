/*
 * Draws the repeated parts of a page in Dear ImGui's immediate mode, so one call lays out, paints
 * and reads input for the current frame. Text that must last longer, such as a chosen path,
 * belongs to the caller. Composite rows reserve room at the right for a button or hint and give
 * the text column what is left. Results also go to ui::record, which lets the access tree see text
 * and state that are painted by hand. Dialogs, URLs and installs go through WidgetServices.
 */
#include "tarnwick/widgets/cards.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "qv-core/format.h"
#include "qv-core/utf8.h"
#include <imgui_stdlib.h>

#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/tabbing.h"

namespace tarnwick {

namespace {

using ui::Family;
using ui::LabelStyle;
using ui::Wrap;

// The four numbers after the radius are the left, right, top and bottom padding. `full` is false
// for the badge, which sizes itself to its text.
ui::FrameStyle card(Color fill, Color stroke, float radius, float l, float r, float t, float b, bool full) {
  return {fill, stroke, 1.0f, radius, l, r, t, b, full, {}};
}

// The status is used as an index: 0 is Success, 1 Warning, 2 Error. Anything from 3 up is held at
// 3 and gives Plain, so a status of 200 can't read past the table.
Tone check_tone(uint8_t status) {
  static constexpr std::array<Tone, 4> kTones = {Tone::Success, Tone::Warning, Tone::Error, Tone::Plain};
  return kTones[std::min<size_t>(status, 3)];
}

// The names must stay in the numeric order of Tone, since the tone's number is the index. A number
// past 4 is held at 4 and reads "Error".
std::string_view tone_name(Tone tone) {
  static constexpr std::array<std::string_view, 5> kNames = {"Plain", "Info", "Success", "Warning", "Error"};
  return kNames[std::min<size_t>(size_t(tone), 4)];
}

// A dot is named by its tone in the access tree, so a test can read a row's state.
void record_dot(const ui::Response& r, Tone tone) {
  ui::record(r, gui::Role::Image, "Status dot", gui::Action::None, true, std::string(tone_name(tone)));
}

// A dot of the tone with no halo, in a box as high as the row's text.
void small_dot(const Palette& p, Tone tone, float row_height) {
  ui::Response r = ui::allocate(ImVec2(10, std::max(row_height, 10.0f)), ui::Sense::Hover);
  ui::fill_circle(ui::painter(), r.rect.GetCenter(), 4.0f, tone_color(p, tone));
  record_dot(r, tone);
}

// Needs an open ui::Row, because the current row is dereferenced at once. Call it just before the
// item of that width is added.
void to_right_edge(float width) { ui::current_row()->align_right(width); }

// Works out a button's width before the button exists, so the text beside it can be given the
// rest: a label 52.3 wide gives 80.3, rounded up to 81. A change to the button's font or padding
// has to be made here too.
float button_width(std::string_view label) { return std::ceil(ui::text_size(Family::Semibold, 13.0f, label).x + 28); }

}  // namespace

// ---------------------------------------------------------------- cards

ui::Response hint_card(const Palette& p, std::string_view title, std::string_view body) {
  ui::Frame f(card(with_alpha(p.chrome, 90), p.border, 10, 14, 14, 12, 12, true));
  ui::label(title, {Family::Semibold, 12.5f, p.text});
  ui::label(body, {Family::Proportional, 11.5f, p.text_muted});
  ui::Response r = f.end();
  ui::record(r, gui::Role::Card, title, gui::Action::None, true, std::string(body));
  return r;
}

ui::Response error_card(const Palette& p, std::string_view text) {
  ui::Frame f(card(with_alpha(p.error, 16), with_alpha(p.error, 80), 8, 9, 9, 6, 6, true));
  ui::label(text, {Family::Proportional, 11.5f, p.error});
  ui::Response r = f.end();
  ui::record(r, gui::Role::Card, text, gui::Action::None);
  return r;
}

void warning_card(const Palette& p, std::string_view text) {
  ui::Frame f(card(with_alpha(p.warning, 18), with_alpha(p.warning, 90), 10, 12, 12, 8, 8, true));
  ui::label(text, {Family::Proportional, 13.0f, p.warning});
  ui::record(f.end(), gui::Role::Card, text, gui::Action::None);
  ui::space(14);
}

ui::Response tone_badge(const Palette& p, std::string_view text, Tone tone) {
  Color c = tone_color(p, tone);
  ui::FrameStyle style = card(with_alpha(c, 30), with_alpha(c, 90), 255, 11, 11, 4, 4, false);
  // The width is known before the frame opens: the text rounded up plus 22, the 11 of padding on
  // each side. Text 40.2 wide gives 41 + 22 = 63. Change the padding and the 22 together.
  style.known_width = std::ceil(ui::text_size(Family::Semibold, 12.0f, text).x) + 22;
  ui::Frame f(style);
  ui::label(text, {Family::Semibold, 12.0f, c, Wrap::None});
  ui::Response r = f.end();
  ui::record(r, gui::Role::Badge, text, gui::Action::None, true, std::string(tone_name(tone)));
  return r;
}

// ---------------------------------------------------------------- dots and rows

void status_dot(const Palette& p, Tone tone) {
  ui::Response r = ui::allocate(ImVec2(10, 10), ui::Sense::Hover);
  Color c = tone_color(p, tone);
  ImVec2 centre = r.rect.GetCenter();
  ui::fill_circle(ui::painter(), centre, 5.0f, with_alpha(c, 40));
  ui::fill_circle(ui::painter(), centre, 2.6f, c);
  record_dot(r, tone);
}

ui::Response status_row(const Palette& p, Tone tone, std::string_view label, std::string_view detail) {
  ImVec2 start = ImGui::GetCursorScreenPos();
  {
    ui::Row row(true);
    small_dot(p, tone, 13.5f);
    ui::label(label, {Family::Semibold, 13.5f, p.text, Wrap::None});
    ui::label(detail, {Family::Proportional, 13.0f, p.text_secondary});
  }
  ui::Response r;
  // The corner and the hover state are both those of ImGui's last item once the row has closed, so
  // no item may be added between the row and these lines. The response gets no id here, so it
  // serves for hover, not for clicks.
  r.rect = ImRect(start, ImGui::GetItemRectMax());
  r.hovered = ImGui::IsItemHovered();
  ui::record(r, gui::Role::Row, label, gui::Action::None, true, std::string(detail));
  return r;
}

float key_column_for(std::initializer_list<std::string_view> keys) {
  float widest = 0;
  for (std::string_view key : keys) widest = std::max(widest, ui::text_size(Family::Proportional, 13.0f, key).x);
  // A gap of 12 follows the longest key, and 170 is the floor, which an empty list also gives.
  // Keys up to 158 wide stay at 170; one of 181.3 gives 182 + 12 = 194.
  return std::max(170.0f, std::ceil(widest) + 12);
}

ui::Response key_value_row(const Palette& p, std::string_view key, std::string_view value, float key_column) {
  ImVec2 start = ImGui::GetCursorScreenPos();
  ui::Response value_r;
  {
    ui::Row row(false);
    // The key column is one width so that the values of a card line up; a
    // longer key widens it rather than losing its end, and past half the
    // row it wraps so the value keeps room.
    const float key_w = ui::text_size(Family::Proportional, 13.0f, key).x;
    const float half = std::floor(0.5f * ui::avail_width());
    // The plain case: the key fits the shared column and the column takes no more than half the
    // row, with 170 allowed even when half is less. The key is painted by hand in a box of fixed
    // width, so its length can't shift the value.
    if (key_w <= key_column && key_column <= std::max(170.0f, half)) {
      ImVec2 at = ImGui::GetCursorScreenPos();
      ui::Response col = ui::allocate(ImVec2(key_column, 18), ui::Sense::Hover);
      ui::paint_text(ui::painter(), ImVec2(at.x, col.rect.GetCenter().y), Family::Proportional, 13.0f, p.text_muted,
                     key);
    } else {
      // A key 200 wide with a key_column of 170 wants 212. In a row 600 wide half is 300, so the
      // column is 212 and the key stays on one line; in a row 360 wide half is 180, so the column
      // is 180 and the key wraps. The column doesn't go below 170.
      const float column = std::max(170.0f, std::min(std::max(key_column, std::ceil(key_w) + 12), half));
      ui::Column col(column);
      ui::label(key, {Family::Proportional, 13.0f, p.text_muted, key_w + 12 > column ? Wrap::Wrap : Wrap::None});
    }
    value_r = ui::label(value, {Family::Proportional, 12.5f, p.text, Wrap::Truncate});
    ui::tooltip(value_r, value);
  }
  ui::Response r;
  r.rect = ImRect(start, ImGui::GetItemRectMax());
  r.hovered = ImGui::IsItemHovered();
  ui::record(r, gui::Role::Row, key, gui::Action::None, true, std::string(value));
  return r;
}

ui::Response status_chip(const Palette& p, std::string_view caption, std::string_view value, Tone tone) {
  std::string cap = qv::ascii_uppercase(caption);
  float cw = ui::text_size(Family::Semibold, 8.5f, cap).x, vw = ui::text_size(Family::Semibold, 10.5f, value).x;
  // The 40 covers 19 to the left of the caption, 10 to the right of the value and 11 between them.
  // A caption 30 wide and a value 50 wide make 120: the caption runs from 19 to 49 and the value
  // from 60 to 110.
  ui::Response r = ui::allocate(ImVec2(std::ceil(cw + vw + 40), 26), ui::Sense::Click,
                                ui::make_id(fmt::format("chip-{}", caption)));
  ImDrawList* dl = ui::painter();
  float h = ui::animate(ImHashStr("hover", 0, r.id), r.hovered);
  float cy = r.rect.GetCenter().y;
  Color c = tone_color(p, tone);
  ui::fill_rect(dl, r.rect, 13, mix(p.control, p.surface, 0.35f));
  ui::stroke_inside(dl, r.rect, 13, 1.0f, mix(p.border, with_alpha(p.accent_light, 100), h));
  ui::fill_circle(dl, ImVec2(r.rect.Min.x + 11, cy), 2.8f, c);
  ui::fill_circle(dl, ImVec2(r.rect.Min.x + 11, cy), 5.0f, with_alpha(c, 24));
  ui::paint_text(dl, ImVec2(r.rect.Min.x + 19, cy), Family::Semibold, 8.5f, p.text_muted, cap);
  ui::paint_text(dl, ImVec2(r.rect.Max.x - 10, cy), Family::Semibold, 10.5f, p.text, value, ui::Align::Right);
  if (r.focused) ui::stroke_outside(dl, ui::grow(r.rect, 1), 14, 1.0f, p.highlight);
  ui::pointing_hand(r);
  ui::record(r, gui::Role::Button, caption, gui::Action::Click, true, std::string(value));
  return r;
}

// ---------------------------------------------------------------- headings and text

void page_header(const Palette& p, std::string_view title, std::string_view subtitle) {
  ui::space(14);
  ui::Response t = ui::label(title, {Family::Display, 24.0f, p.text});
  ui::record(t, gui::Role::Heading, title, gui::Action::None);
  ui::space(2);
  ui::label(subtitle, {Family::Proportional, 12.5f, p.text_secondary});
  ui::space(8);
  ImVec2 at = ImGui::GetCursorScreenPos();
  ui::Response rule = ui::allocate(ImVec2(ui::avail_width(), 1), ui::Sense::Hover);
  ui::line(ui::painter(), ImVec2(at.x, rule.rect.GetCenter().y), ImVec2(rule.rect.Max.x, rule.rect.GetCenter().y),
           1.0f, p.border);
  ui::space(12);
}

// Places the text glyph by glyph so that a gap can go between the characters. The first pass
// splits the UTF-8 text and measures, the second paints.
ui::Response spaced_label(std::string_view text, float size, Color color, float spacing) {
  ImFont* f = ui::font(Family::Semibold, size);
  struct Glyph {
    const char* begin;
    const char* end;
    float width;
  };
  std::vector<Glyph> glyphs;
  const char* end = text.data() + text.size();
  for (const char* s = text.data(); s < end;) {
    unsigned int c = 0;
    // At least one byte is taken each time, so the loop moves on even if the decoder gives 0.
    int n = std::max(ImTextCharFromUtf8(&c, s, end), 1);
    glyphs.push_back({s, s + n, f->CalcTextSizeA(size, FLT_MAX, 0, s, s + n).x});
    s += n;
  }
  float total = 0;
  for (const auto& g : glyphs) total += g.width;
  // Gaps go between glyphs, not after the last one: 13 glyphs at 2.4 add 28.8. Without the empty
  // check size() - 1 would wrap round to a huge number.
  if (!glyphs.empty()) total += float(glyphs.size() - 1) * spacing;
  float width = std::max(std::min(total, ui::avail_width()), 1.0f);
  ui::Response r = ui::allocate(ImVec2(width, 1.7f * size), ui::Sense::Hover);
  ImDrawList* dl = ui::painter();
  float x = r.rect.Min.x, cy = r.rect.GetCenter().y;
  for (const auto& g : glyphs) {
    // Stops at the first glyph that would cross the right edge; the half unit lets float rounding
    // pass, so a text that exactly fits keeps its last glyph. The record below still holds the
    // whole text.
    if (x + g.width > r.rect.Max.x + 0.5f) break;
    dl->AddText(f, size, ImVec2(x, std::round(cy - size * 0.5f)), ui::im(color), g.begin, g.end);
    x += g.width + spacing;
  }
  ui::record(r, gui::Role::Label, text, gui::Action::None);
  return r;
}

void section_caption(Color color, std::string_view text) { spaced_label(qv::ascii_uppercase(text), 10.5f, color, 2.4f); }

ui::Response mono_text(std::string_view text, Color color) {
  return ui::label(text, {Family::Monospace, 12.0f, color, Wrap::Wrap});
}

// ---------------------------------------------------------------- composite rows

void requirement_row(const Palette& p, const RequirementView& check, WidgetServices& services) {
  Tone tone = check_tone(check.status);
  {
    ui::Row row(true);
    status_dot(p, tone);
    ui::label(check.name, {Family::Semibold, 12.5f, p.text, Wrap::None});
    tone_badge(p, check.status_word, tone);
    if (check.min_version)
      ui::label(fmt::format("needs {}", *check.min_version), {Family::Proportional, 11.0f, p.text_muted, Wrap::None});
    ui::label(check.needed ? "required" : "optional here", {Family::Proportional, 10.5f, p.text_muted, Wrap::None});
  }
  // Only a Warning (1) or Error (2) status offers a hint, so a met requirement shows none even if
  // one is set.
  bool has_hint = (check.status == 1 || check.status == 2) && check.hint != RequirementView::Hint::None;
  std::string_view hint_label = check.hint == RequirementView::Hint::Manual ? "Manual step" : "Install";
  // Measured ahead of drawing, so the font and label must be those of the item drawn at the right
  // edge further down.
  float hint_w = !has_hint ? 0
                 : check.hint == RequirementView::Hint::Manual
                     ? ui::text_size(Family::Proportional, 10.0f, hint_label).x
                     : button_width(hint_label);
  {
    ui::Row row(false);
    ui::space(14);
    {
      // With 400 left and a hint 80 wide, the text gets 400 - 80 - 16 = 304. It keeps at least 120
      // in a narrow row.
      float w = ui::remaining_width() - (has_hint ? hint_w + 16 : 0);
      ui::Column col(std::max(w, 120.0f));
      ui::label(check.detail, {Family::Proportional, 11.5f, p.text_secondary});
      ui::label(check.needed_for, {Family::Proportional, 11.0f, p.text_muted});
      // A disabled Install says why on the row, not only in its hover text.
      if (has_hint && check.hint != RequirementView::Hint::Manual && !check.install_blocked.empty())
        ui::label(check.install_blocked, {Family::Proportional, 11.0f, p.warning});
    }
    if (has_hint) {
      to_right_edge(hint_w);
      if (check.hint == RequirementView::Hint::Manual) {
        ui::Response r = ui::label(hint_label, {Family::Proportional, 10.0f, p.warning, Wrap::None});
        ui::tooltip(r, check.hint_text);
      } else {
        // The Install buttons share one label, so the requirement's name on the ID stack tells
        // them apart.
        ImGui::PushID(check.name.c_str());
        const bool runs = check.install_blocked.empty();
        ui::Response r = action_button(p, hint_label, runs, false);
        ImGui::PopID();
        ui::tooltip(r, runs ? fmt::format("Runs in a new window:\n{}", check.hint_text) : check.install_blocked);
        // A blocked install is tested here too, so a click can't start it even if the button
        // reports one.
        if (r.clicked && runs) {
          if (auto done = services.run_install_script(check.hint_text); done)
            services.show_toast("Installing in a new window. Accept the Windows prompt, then press Check again.",
                                Tone::Success);
          else
            services.show_toast(done.error().text(), Tone::Error);
        }
      }
    }
  }
  ui::space(7);
  ui::Response rule = ui::allocate(ImVec2(ui::avail_width(), 1), ui::Sense::Hover);
  ui::line(ui::painter(), ImVec2(rule.rect.Min.x, rule.rect.GetCenter().y),
           ImVec2(rule.rect.Max.x, rule.rect.GetCenter().y), 1.0f, with_alpha(p.border, 100));
  ui::space(6);
}

bool checklist_row(const Palette& p, Tone tone, std::string_view title, std::string_view detail,
                   std::string_view button_label, bool enabled) {
  bool clicked = false;
  {
    ui::Row row(false);
    status_dot(p, tone);
    float bw = button_width(button_label);
    {
      float w = ui::remaining_width() - bw - 16;
      ui::Column col(std::max(w, 120.0f));
      ui::label(title, {Family::Semibold, 13.5f, p.text});
      ui::label(detail, {Family::Proportional, 12.5f, p.text_secondary});
    }
    to_right_edge(bw);
    ImGui::PushID(title.data(), title.data() + title.size());
    clicked = action_button(p, button_label, enabled, false).clicked;
    ImGui::PopID();
  }
  ui::space(4);
  return clicked;
}

void file_list_card(std::string_view title, Color title_color, std::span<const std::string> files, Color text_color,
                    std::optional<Link> link, WidgetServices& services) {
  ui::label(title, {Family::Semibold, 14.0f, title_color});
  for (const auto& f : files) ui::label(f, {Family::Proportional, 12.5f, text_color});
  if (link) {
    ImVec2 sz = ui::text_size(Family::Proportional, 12.5f, link->label);
    ui::Response r = ui::allocate(ImVec2(std::ceil(sz.x), std::ceil(sz.y)), ui::Sense::Click,
                                  ui::make_id(fmt::format("link-{}", link->url)));
    Color c = lighten(text_color, r.hovered ? 0.3f : 0.0f);
    ImDrawList* dl = ui::painter();
    dl->AddText(ui::font(Family::Proportional, 12.5f), 12.5f, r.rect.Min, ui::im(c), link->label.data(),
                link->label.data() + link->label.size());
    if (r.hovered) ui::line(dl, ImVec2(r.rect.Min.x, r.rect.Max.y), r.rect.Max, 1.0f, c);
    ui::tooltip(r, link->url);
    ui::pointing_hand(r);
    ui::record(r, gui::Role::Link, link->label, gui::Action::Click, true, std::string(link->url));
    if (r.clicked) services.open_url(link->url);
  }
  ui::space(8);
}

void download_link_row(const Palette& p, Tone tone, std::string_view name, std::string_view detail,
                       std::optional<Link> download, WidgetServices& services) {
  {
    ui::Row row(false);
    small_dot(p, tone, 13.5f);
    {
      // 148 is a fixed reserve for the button, not one measured from its label as in
      // checklist_row; with no link the text takes the whole row.
      float w = ui::remaining_width() - (download ? 148.0f : 0.0f);
      ui::Column col(std::max(w, 120.0f));
      ui::label(name, {Family::Semibold, 13.5f, p.text});
      ui::label(detail, {Family::Proportional, 12.5f, p.text_secondary});
    }
    if (download) {
      ImGui::PushID(name.data(), name.data() + name.size());
      ui::Response r = action_button(p, download->label, true, false);
      ImGui::PopID();
      ui::tooltip(r, "Opens the official download page in your browser");
      if (r.clicked) services.open_url(download->url);
    }
  }
  ui::space(4);
}

namespace {
// Parts of a chosen path that are not valid Unicode become U+FFFD.
std::string chosen_path_text(const std::filesystem::path& path) {
#ifdef _WIN32
  return qv::wide_to_utf8(path.native());  // unpaired surrogates are replaced
#else
  return qv::utf8_lossy(path.native());
#endif
}
}  // namespace

bool path_picker_row(const Palette& p, std::string_view title, std::string& location, std::string_view hint,
                     PickerMode mode, WidgetServices& services) {
  bool changed = false;
  // The field's id is "##path" in every picker, so the title has to be on the ID stack while it is
  // drawn.
  ImGui::PushID(title.data(), title.data() + title.size());
  ui::label(title, {Family::Semibold, 13.5f, p.text});
  game_path_picker(mode, changed, location, hint, p, services, title);
  ImGui::PopID();
  ui::space(4);
  return changed;
}

// `changed` is set to true but not cleared here, so the caller starts it at false each frame. A
// caller that draws two of these in one scope has to push an id around each, as path_picker_row
// does.
void game_path_picker(PickerMode mode, bool& changed, std::string& location, std::string_view hint, const Palette& p,
                      WidgetServices& services, std::string_view name) {
  ui::Row row(false);
  // The reserve is 236 for the two buttons of a package or folder and 110 for the single Browse: a
  // row 600 wide gives fields of 364 and 490.
  const float field_w = ui::avail_width() - (mode == PickerMode::PackageOrFolder ? 236.0f : 110.0f);
  row.place(field_w);
  ImGui::PushFont(ui::font(Family::Monospace, 12.5f));
  ImGui::SetNextItemWidth(std::max(field_w, 40.0f));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // ImGui wants a C string for the hint, and a view need not end in a zero byte.
  const std::string hint_text(hint);
  ImGui::InputTextWithHint("##path", hint_text.c_str(), &location);
  ImGui::PopFont();
  // Leaving the field is the user being done with it, whether or not it was edited.
  if (ImGui::IsItemDeactivated()) changed = true;
  ui::Response field;
  // These queries refer to ImGui's last item, so they have to stay ahead of the buttons.
  field.rect = ImRect(at, ImGui::GetItemRectMax());
  field.id = ImGui::GetItemID();
  field.focused = ImGui::IsItemFocused();
  if (field.focused) ui::note_focus_shown(ImGui::GetCurrentWindow());
  ui::record(field, gui::Role::TextField, name.empty() ? hint : name, gui::Action::Edit, true, location);
  std::optional<std::filesystem::path> chosen;
  if (mode == PickerMode::PackageOrFolder) {
    static constexpr std::array<std::string_view, 4> kExt = {"nx", "nup", "nsp", "xci"};
    if (action_button(p, "Choose package\u2026", true, false).clicked)
      chosen = services.choose_file("Game package (.nx, .nup, .nsp, .xci)", kExt);
    if (action_button(p, "Folder\u2026", true, false).clicked) {
      // A folder chosen here replaces a package chosen in the same frame.
      if (auto folder = services.choose_folder({})) chosen = std::move(folder);
    }
  } else if (mode == PickerMode::NacpFile) {
    static constexpr std::array<std::string_view, 1> kExt = {"nacp"};
    if (action_button(p, "Browse\u2026", true, false).clicked) chosen = services.choose_file("control.nacp", kExt);
  } else {
    if (action_button(p, "Browse\u2026", true, false).clicked) chosen = services.choose_folder({});
  }
  // A cancelled dialog leaves `chosen` empty, so the text stays and `changed` keeps what the field
  // gave it.
  if (chosen) {
    location = chosen_path_text(*chosen);
    changed = true;
  }
}

}  // namespace tarnwick

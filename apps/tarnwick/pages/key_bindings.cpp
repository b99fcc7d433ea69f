/*
 * Translates key codes into the names that bindings store, and draws the table in which they are
 * edited. The cards share one optional row index, `capture`: a click on a keyboard cell sets it,
 * and key_capture_step, run before the cards of a later frame, turns the next named key into that
 * row's binding and clears it. Controller bindings skip this path and are edited as text in place.
 */
#include "tarnwick/pages/key_bindings.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/text_field.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

using ui::Family;

namespace {

// GLFW's numbers. The keypad's keys give the names of their main-block twins.
// Copy, Cut, Paste, Colon, Pipe, Questionmark, Exclamationmark, the curly
// brackets and F26 to F35 have no key of their own there, so capture never
// gives them; such a name written into config.json is still shown as it is.
constexpr auto kNamedKeys = [] {
  // Room for 118 entries, of which 103 are filled; the count is returned with the array so that
  // the blank rest is not listed. As this runs at compile time, adding more than fit stops the
  // build.
  std::array<NamedKey, 118> t{};
  size_t n = 0;
  auto add = [&](int key, std::string_view name) { t[n++] = {key, name}; };
  add(264, "Down"), add(263, "Left"), add(262, "Right"), add(265, "Up");
  add(256, "Escape"), add(258, "Tab"), add(259, "Backspace"), add(257, "Enter"), add(335, "Enter");
  add(32, "Space"), add(260, "Insert"), add(261, "Delete"), add(268, "Home"), add(269, "End");
  add(266, "PageUp"), add(267, "PageDown");
  add(44, "Comma"), add(92, "Backslash"), add(47, "Slash"), add(331, "Slash");
  add(91, "OpenBracket"), add(93, "CloseBracket"), add(96, "Backtick");
  add(45, "Minus"), add(333, "Minus"), add(46, "Period"), add(330, "Period"), add(334, "Plus");
  add(61, "Equals"), add(336, "Equals"), add(59, "Semicolon"), add(39, "Quote");
  constexpr std::string_view kDigits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
  // The main row starts at 48 and the keypad at 320, so 53 and 325 both give "5". A stored name
  // therefore does not tell which of the two keys was pressed.
  for (int d = 0; d < 10; ++d) add(48 + d, kDigits[d]);
  for (int d = 0; d < 10; ++d) add(320 + d, kDigits[d]);
  constexpr std::string_view kLetters[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M",
                                           "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z"};
  for (int l = 0; l < 26; ++l) add(65 + l, kLetters[l]);
  constexpr std::string_view kFunctions[] = {"F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",  "F9",
                                             "F10", "F11", "F12", "F13", "F14", "F15", "F16", "F17", "F18",
                                             "F19", "F20", "F21", "F22", "F23", "F24", "F25"};
  // The codes run on without a gap: F1 is 290 and F12 is 301.
  for (int f = 0; f < 25; ++f) add(290 + f, kFunctions[f]);
  return std::pair{t, n};
}();

}  // namespace

// The table and its names live as long as the program, so callers may keep the span and the views
// from key_name.
std::span<const NamedKey> named_keys() { return {kNamedKeys.first.data(), kNamedKeys.second}; }

std::string_view key_name(int key) {
  for (const NamedKey& k : named_keys())
    if (k.key == key) return k.name;
  return {};
}

void key_capture_step(std::span<const gui::KeyPress> presses, std::optional<size_t>& capture,
                      std::vector<Binding>& bindings) {
  if (!capture) return;
  for (const gui::KeyPress& press : presses) {
    const std::string_view name = key_name(press.key);
    // A key without a name leaves the capture waiting: Shift followed by K binds "K".
    if (name.empty()) continue;
    // Escape needs its entry in the table, since without a name it would be skipped above and
    // could not cancel. The size test covers a list that became shorter while the row was waiting.
    // Other rows are not compared, so two actions can hold the same key.
    if (press.key != gui::kKeyEscape && *capture < bindings.size()) bindings[*capture].key = std::string(name);
    capture.reset();
    // Later presses of the same frame are dropped; one capture takes one key.
    return;
  }
}

namespace {

constexpr float kKeyCellWidth = 210, kKeyCellHeight = 26, kPadCellWidth = 220, kColumnGap = 24;

void key_cell(const Palette& p, const Binding& b, size_t i, std::optional<size_t>& capture) {
  // False for every row when nothing waits. It is worked out before the click below is handled, so
  // the prompt appears on the next frame.
  const bool waiting = capture == i;
  const ui::Response r =
      ui::allocate(ImVec2(kKeyCellWidth, kKeyCellHeight), ui::Sense::Click, ui::make_id(fmt::format("key-cell-{}", i)));
  ImDrawList* dl = ui::painter();
  const Color fill = waiting ? with_alpha(p.accent, 70) : r.hovered ? lighten(p.control, 0.06f) : p.control;
  ui::fill_rect(dl, r.rect, 6, fill);
  ui::stroke_inside(dl, r.rect, 6, 1.0f, waiting ? p.accent : p.border);
  const std::string_view shown = waiting ? kCaptureWaiting : std::string_view(b.key);
  ui::paint_text(dl, ImVec2(r.rect.GetCenter().x, r.rect.GetCenter().y), waiting ? Family::Proportional : Family::Monospace,
                 12.5f, p.text, shown, ui::Align::Center);
  ui::pointing_hand(r);
  ui::record(r, gui::Role::Button, b.action, gui::Action::Click, true, std::string(shown), waiting);
  ui::tooltip(r, "Click, then press the key to bind");
  // There is a single index, so clicking another cell moves the wait there and the first row keeps
  // its key.
  if (r.clicked) capture = i;
}

void pad_cell(const Palette& p, Binding& b, size_t i) {
  // The field is named after the action, so the row number keeps the ids of equally named actions
  // apart.
  ImGui::PushID(int(i));
  ui::text_field(p, b.pad, {.name = b.action, .hint = {}, .width = kPadCellWidth});
  ImGui::PopID();
}

}  // namespace

void bindings_table(const Palette& p, std::vector<Binding>& bindings, std::optional<size_t>& capture) {
  // Starts from the heading's width, so the column fits it even with no bindings, then grows to
  // the widest action. Rounding up (87.3 becomes 88) keeps a fraction of a pixel from cutting the
  // text.
  float action_w = ui::text_size(Family::Semibold, 12.0f, "Action").x;
  for (const Binding& b : bindings) action_w = std::max(action_w, ui::text_size(Family::Proportional, 13.0f, b.action).x);
  action_w = std::ceil(action_w);
  {
    ui::Row row(false, kColumnGap);
    for (auto [text, width] : {std::pair<std::string_view, float>{"Action", action_w}, {"Keyboard", kKeyCellWidth},
                               {"Controller", kPadCellWidth}}) {
      ui::Column col(width);
      ui::label(text, {Family::Semibold, 12.0f, p.text_muted, ui::Wrap::None});
    }
  }
  for (size_t i = 0; i < bindings.size(); ++i) {
    ui::space(8);
    ui::Row row(false, kColumnGap);
    {
      ui::Column col(action_w);
      const float text_h = ui::text_size(Family::Proportional, 13.0f, bindings[i].action).y;
      // Centres the action beside the 26 pixel key cell: text 16 high is moved down by 5, and text
      // taller than the cell is not moved.
      ui::space(std::max(0.0f, (kKeyCellHeight - text_h) / 2));
      ui::label(bindings[i].action, {Family::Proportional, 13.0f, p.text, ui::Wrap::None});
    }
    key_cell(p, bindings[i], i, capture);
    pad_cell(p, bindings[i], i);
  }
}

void bindings_card(std::string_view caption, const Palette& p, std::vector<Binding>& bindings,
                   std::optional<PendingConfirm>& pending, std::optional<size_t>& capture) {
  section_caption(p.accent, caption);
  ui::space(8);
  bindings_table(p, bindings, capture);
  ui::space(14);
  // Nothing is reset here; the click only files the question, replacing one already pending, and
  // the bindings stay as they are.
  if (action_button(p, "Reset to defaults", true, false).clicked)
    pending = PendingConfirm{ConfirmAction::ResetControls};
}

}  // namespace tarnwick

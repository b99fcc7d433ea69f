/*
 * Draws one open save slot as an editable card, rebuilt from the slot's own values on every call.
 * slot_inspector sets the order: checksum problems, gold and renown, the unit grid, one fold per
 * unit, then the save row, which comes last because it needs to know whether anything above was
 * edited. The grid and folds go through a few shared helpers that draw an ImGui control, record it
 * in the access tree and, for combos and options, also take requests from that tree. What outlives
 * a call is the slot itself, the pickers' search texts and a running count of out-of-range fields.
 * Results reach the page through SlotEditorResults.
 */
#include "tarnwick/pages/save_editor.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "qv-core/format.h"
#include "qv-core/utf8.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/cards.h"
#include "tarnwick/widgets/text_field.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

using ui::Family;

// Thresholds must stay in ascending order, since mastery_grade keeps the last one reached, and the
// first must stay 0 so that any experience has a grade.
const MasteryGrade kMasteryGrades[12] = {{"E", 0},    {"E+", 20},   {"D", 35},    {"D+", 80},
                                         {"C", 220},  {"C+", 440},  {"B", 690},   {"B+", 910},
                                         {"A", 1215}, {"A+", 1510}, {"S", 1960},  {"S+", 2560}};
// Indexed by UnitMastery::kind, so the order matters: kind 3 reads "Bow". mastery_rows guards the
// index against 13, the size of this table.
const std::string_view kWeaponKinds[13] = {"Sword",       "Lance",     "Axe",      "Bow",   "Fist",
                                           "Black magic", "White magic", "Other (7)", "Infantry", "Horse",
                                           "Armor",       "Wing",      "Flag"};

namespace {

// Indexed in step with SlotUnit::stats, and its nine names plus the four fixed headings make the
// grid's 13 columns.
constexpr std::string_view kStatNames[9] = {"HP", "Str", "Mag", "Dex", "Spd", "Lck", "Def", "Res", "Cha"};
// Limits how many options a picker draws, as the matches are worked out and drawn again each frame
// its popup is open.
constexpr size_t kItemMatchLimit = 300;

// Fields drawn this frame whose saved value is outside what the editor sets
// (UI thread only).
int g_outside_fields = 0;

// Expects a value that really is outside the range: anything not above hi is worded as below lo. A
// level of 120 in 1 to 99 reads "is 120, above the 99".
std::string outside_text(std::string_view name, uint32_t value, uint32_t lo, uint32_t hi) {
  return value > hi ? fmt::format("{} is {}, above the {} the editor sets; the save keeps it unless you change it.",
                                  name, qv::with_thousands(value), qv::with_thousands(hi))
                    : fmt::format("{} is {}, below the {} the editor sets; the save keeps it unless you change it.",
                                  name, qv::with_thousands(value), qv::with_thousands(lo));
}

// A drag-number field for [lo, hi], speed 0.25; `name` names it in the access
// tree. A value the save holds outside that range is shown as it is, marked,
// and only replaced (by one inside the range) when the player drags or types.
bool drag_number(const Palette& p, std::string_view name, uint32_t& value, uint32_t lo, uint32_t hi, float width) {
  const std::string id = fmt::format("##{}", name);
  // Decided once, before the widget can change the value, so the style push and pop below stay
  // paired even when this frame's edit brings the value into range.
  const bool outside = value < lo || value > hi;
  // The widget's limits are stretched to take in the saved value; otherwise AlwaysClamp could pull
  // it into range without an edit. With 120 in a 1 to 99 field the widget runs from 1 to 120.
  const uint32_t shown_lo = std::min(lo, value), shown_hi = std::max(hi, value);
  ImGui::SetNextItemWidth(width);
  uint32_t v = value;
  if (outside) {
    ++g_outside_fields;
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ui::im(with_alpha(p.warning, 70)));
  }
  const bool changed = ImGui::DragScalar(id.c_str(), ImGuiDataType_U32, &v, 0.25f, &shown_lo, &shown_hi, "%u",
                                         ImGuiSliderFlags_AlwaysClamp);
  if (outside) ImGui::PopStyleColor();
  ui::Response r;
  r.rect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  r.id = ImGui::GetItemID();
  r.hovered = ImGui::IsItemHovered();
  r.changed = changed;
  // The stretched limits end here: dragging 120 down to 115 stores 99, so an edit always lands
  // inside lo to hi.
  if (changed) value = std::clamp(v, lo, hi);
  ui::record(r, gui::Role::Slider, name, gui::Action::SetValue, true, fmt::format("{}", value));
  // Skipped on the frame of an edit, because value is then already in range and outside_text would
  // describe it wrongly.
  if (outside && !changed) ui::tooltip(r, outside_text(name, value, lo, hi));
  return changed;
}

// Lets fields of narrower integer types share drag_number by editing a 32-bit copy. The field is
// written only on a change, and hi must fit in T or the cast would cut the value.
template <typename T>
void drag_field(const Palette& p, std::string_view name, T& field, uint32_t lo, uint32_t hi, float width) {
  uint32_t v = field;
  if (drag_number(p, name, v, lo, hi, width)) field = static_cast<T>(v);
}

// A combo whose face reads `face`; an access-tree request opens it as a click would.
bool begin_combo(std::string_view name, std::string_view face, float width) {
  const std::string label = fmt::format("##{}", name);
  const ImGuiID id = ImGui::GetID(label.c_str());
  const bool requested = gui::GuiContext::current().tree().take_request(id);
  // BeginCombo derives its popup's id from the combo's id with this same hash, so opening that
  // popup first makes the BeginCombo call below find it open. Callers must call EndCombo only when
  // this function returns true.
  if (requested) ImGui::OpenPopupEx(ImHashStr("##ComboPopup", 0, id));
  ImGui::SetNextItemWidth(width);
  const std::string shown(face);
  const bool open = ImGui::BeginCombo(label.c_str(), shown.c_str());
  ui::Response box;
  box.rect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  box.id = id;
  ui::record(box, gui::Role::Button, name, gui::Action::Click, true, std::string(face));
  return open;
}

// Returns true for a mouse pick or an access-tree request alike. The id comes from the text, so
// options in one popup are told apart by their wording.
bool option(std::string_view text, bool selected) {
  ImGui::PushID(text.data(), text.data() + text.size());
  const std::string label(text);
  bool clicked = ImGui::Selectable(label.c_str(), selected);
  ImGui::PopID();
  ui::Response r;
  r.rect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  r.id = ImGui::GetItemID();
  clicked |= gui::GuiContext::current().tree().take_request(r.id);
  ui::record(r, gui::Role::Option, text, gui::Action::Click, true, {}, selected);
  return clicked;
}

void heading(const Palette& p, std::string_view text, float size) {
  ui::label(text, {Family::Semibold, size, p.text_muted, ui::Wrap::None});
}

void item_list(const Palette& p, std::string_view list, std::vector<SlotItem>& entries, const SaveIdMap& items,
               size_t unit) {
  if (entries.empty()) return;
  heading(p, list, 12.5f);
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string name = fmt::format("{} {} of unit {}", list, i + 1, unit + 1);
    // Caps the popup's height at 320 and leaves its width free. It applies to the next window, so
    // it has to come before the combo; a closed combo consumes it too, so it does not leak to a
    // later window.
    ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(FLT_MAX, 320));
    if (begin_combo(name, item_label(items, entries[i].item_id), 260)) {
      // The id is taken from the entry's name, which holds the list, slot and unit numbers, so
      // each entry keeps a search text of its own.
      item_picker(p, ImGui::GetID(name.c_str()), items, entries[i].item_id);
      ImGui::EndCombo();
    }
  }
}

}  // namespace

std::string_view mastery_grade(uint16_t experience) {
  std::string_view grade = kMasteryGrades[0].name;
  // Runs through the whole table without stopping; the last threshold reached wins. For 500, C+ at
  // 440 is reached and B at 690 is not, so the result is "C+".
  for (const auto& g : kMasteryGrades)
    if (experience >= g.from) grade = g.name;
  return grade;
}

std::string item_label(const SaveIdMap& items, uint32_t key) {
  const auto it = items.find(key);
  return it != items.end() ? it->second : fmt::format("item {:08x}", key);
}

// An empty search matches every item. Names are repaired to valid UTF-8 and lower-cased for the
// comparison only; the result carries them as the table has them. Pairs sort by name and then key,
// so items sharing a name keep a steady order.
std::vector<std::pair<std::string, uint32_t>> item_matches(const SaveIdMap& items, std::string_view search) {
  const std::string needle = qv::utf8_lower(qv::utf8_lossy(search));
  std::vector<std::pair<std::string, uint32_t>> found;
  for (const auto& [key, name] : items)
    if (needle.empty() || qv::utf8_lower(qv::utf8_lossy(name)).find(needle) != std::string::npos)
      found.emplace_back(name, key);
  std::sort(found.begin(), found.end());
  // Cut only after sorting, so the first 300 by name are kept rather than whichever the map yields
  // first.
  if (found.size() > kItemMatchLimit) found.resize(kItemMatchLimit);
  return found;
}

void player_fields_row(const Palette& p, uint32_t& gold, uint32_t& renown) {
  // The drag fields are the toolkit's own items: they line up with SameLine, not ui::Row.
  ImGui::AlignTextToFramePadding();
  ui::label("Gold", {Family::Semibold, 14.0f, p.text, ui::Wrap::None});
  ImGui::SameLine(0, 6);
  constexpr uint32_t kGoldMost = 9999999, kRenownMost = 999999;
  drag_number(p, "Gold", gold, 0, kGoldMost, 110);
  ImGui::SameLine(0, 18);
  ui::label("Renown", {Family::Semibold, 14.0f, p.text, ui::Wrap::None});
  ImGui::SameLine(0, 6);
  drag_number(p, "Renown", renown, 0, kRenownMost, 110);
  // Read after the drag fields, so the warning goes away on the frame an edit fixes the value.
  // Only the upper limit needs a test, as an unsigned value cannot be below 0.
  if (gold > kGoldMost) ui::label(outside_text("Gold", gold, 0, kGoldMost), {Family::Proportional, 12.5f, p.warning});
  if (renown > kRenownMost)
    ui::label(outside_text("Renown", renown, 0, kRenownMost), {Family::Proportional, 12.5f, p.warning});
}

void unit_stats_rows(const Palette& p, std::vector<SlotUnit>& units) {
  static constexpr std::string_view kHeadings[4] = {"Unit", "Lv", "Exp", "Max HP"};
  for (std::string_view h : kHeadings) {
    ImGui::TableNextColumn();
    heading(p, h, 12.0f);
  }
  for (std::string_view h : kStatNames) {
    ImGui::TableNextColumn();
    heading(p, h, 12.0f);
  }
  for (size_t i = 0; i < units.size(); ++i) {
    SlotUnit& u = units[i];
    ImGui::TableNextRow();
    // Keeps the widget ids of units with the same name apart; the row number in `who` does the
    // same for their access-tree names.
    ImGui::PushID(static_cast<int>(i));
    ImGui::TableNextColumn();
    const ui::Response name = ui::label(u.name, {Family::Proportional, 13.0f, p.text, ui::Wrap::None});
    ui::tooltip(name, fmt::format("record at {:#x}", u.record_offset));
    const std::string who = fmt::format("{} {}", u.name, i + 1);
    ImGui::TableNextColumn();
    drag_field(p, fmt::format("{} Lv", who), u.level, 1, 99, 44);
    ImGui::TableNextColumn();
    drag_field(p, fmt::format("{} Exp", who), u.experience, 0, 99, 44);
    ImGui::TableNextColumn();
    // A width of 1 limits the field to 255, the most a single byte holds; other widths allow 999.
    drag_field(p, fmt::format("{} Max HP", who), u.max_hp, 1, u.hp_width == 1 ? 255 : 999, 52);
    for (size_t k = 0; k < u.stats.size(); ++k) {
      ImGui::TableNextColumn();
      drag_field(p, fmt::format("{} {}", who, kStatNames[k]), u.stats[k], 0, 255, 44);
    }
    ImGui::PopID();
  }
}

void unit_stats_grid(const Palette& p, std::vector<SlotUnit>& units) {
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(10, 6));
  const float row_h = ImGui::GetFrameHeight() + 12;
  // A table that scrolls sideways would otherwise fill the remaining height, so it is worked out
  // here: one row per unit plus the headings, and room for the scrollbar. The 12 in row_h is the
  // cell padding of 6 above and below.
  const float height = row_h * static_cast<float>(units.size() + 1) + ImGui::GetStyle().ScrollbarSize + 4;
  if (ImGui::BeginTable("units", 13, ImGuiTableFlags_RowBg | ImGuiTableFlags_ScrollX | ImGuiTableFlags_SizingFixedFit,
                        ImVec2(0, height))) {
    unit_stats_rows(p, units);
    ImGui::EndTable();
  }
  // Stays outside the if, since the style was pushed whether or not the table opened; EndTable
  // belongs only to an opened one.
  ImGui::PopStyleVar();
}

// A pick stores the grade's lowest experience, not just its name: "B" stores 690. Picking the
// grade already held also drops to its threshold, so 500 becomes 440 on choosing "C+".
void grade_picker(uint16_t& experience) {
  for (const auto& g : kMasteryGrades)
    if (option(g.name, mastery_grade(experience) == g.name)) experience = g.from;
}

void item_picker(const Palette& p, uint32_t id, const SaveIdMap& items, uint32_t& item_id) {
  // The search text lives with the UI, under the picker's identity.
  static std::unordered_map<uint32_t, std::string> searches;
  std::string& search = searches[id];
  ui::text_field(p, search, {.name = "search", .hint = "search", .width = 240});
  // item_matches returns copies, so item_id can be changed inside the loop.
  for (const auto& [name, key] : item_matches(items, search))
    if (option(name, key == item_id)) item_id = key;
}

void mastery_rows(const Palette& p, std::vector<UnitMastery>& masteries, size_t index) {
  for (UnitMastery& m : masteries) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    const std::string_view kind = m.kind < 13 ? kWeaponKinds[m.kind] : "?";
    ui::label(kind, {Family::Proportional, 13.0f, p.text, ui::Wrap::None});
    ImGui::TableNextColumn();
    // The upper limit equals the S+ threshold, so the top grade is reached exactly at the end of
    // the range.
    drag_field(p, fmt::format("{} experience of unit {}", kind, index + 1), m.experience, 0, 2560, 70);
    ImGui::TableNextColumn();
    ui::label(mastery_grade(m.experience), {Family::Semibold, 13.0f, p.accent_light, ui::Wrap::None});
    ImGui::TableNextColumn();
    // Named by the raw kind number rather than its text, so that two kinds that both read "?"
    // still get separate combos.
    if (begin_combo(fmt::format("set grade {} {}", index, m.kind), "set grade", 90)) {
      grade_picker(m.experience);
      ImGui::EndCombo();
    }
  }
}

void unit_details(std::vector<UnitMastery>& masteries, std::vector<SlotItem>& items, std::vector<SlotItem>& spells,
                  const Palette& p, size_t index, const SaveIdTables& ids) {
  if (!masteries.empty()) {
    heading(p, "Masteries (experience, grade)", 12.5f);
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(10, 4));
    if (ImGui::BeginTable(fmt::format("mastery{}", index).c_str(), 4, ImGuiTableFlags_SizingFixedFit)) {
      mastery_rows(p, masteries, index);
      ImGui::EndTable();
    }
    ImGui::PopStyleVar();
  }
  item_list(p, "Items", items, ids.items, index);
  // Spells are looked up in the same id table as items, so their pickers offer the same names.
  item_list(p, "Spells", spells, ids.items, index);
  ui::label("Items are swapped in place: the slot keeps its kind (a forged item stays forged). Adding or removing "
            "slots is not supported yet.",
            {Family::Proportional, 12.0f, p.text_muted});
}

void slot_editor_panel(const Palette& p, bool dirty, bool game_running, SlotSummary& slot, SlotEditorResults& out) {
  ui::Row row(false, 8);
  // The conditions are tested again beside the click, so saving never depends on the button's
  // enabled state alone. A failed save still reports its status, as an error, and leaves out.saved
  // false.
  if (action_button(p, "Save changes", dirty && !game_running, true).clicked && dirty && !game_running) {
    const SaveOutcome r = save_slot_edits(slot);
    out.status = std::pair{r.status, r.saved ? Tone::Success : Tone::Error};
    out.saved = r.saved;
  }
  if (action_button(p, "Revert", dirty, false).clicked && dirty) revert_slot_edits(slot);
  // Only raises a flag; what closing does to the slot is up to the caller.
  if (action_button(p, "Close", true, false).clicked) out.close = true;
}

void slot_inspector(const Palette& p, std::string_view caption, SlotSummary& slot, bool have_persons,
                    const SaveIdTables& ids, bool game_running, SlotEditorResults& out) {
  if (!caption.empty()) {
    section_caption(p.accent, caption);
    ui::space(8);
  }
  if (const auto problems = verify_save_checksums(slot.slot); !problems.empty())
    status_row(p, Tone::Warning, "Checksums", fmt::format("{}", fmt::join(problems, ", ")));
  if (slot.player.present) {
    player_fields_row(p, slot.player.gold, slot.player.renown);
    ui::space(6);
  } else {
    ui::label("This slot has no player data (gold, renown).", {Family::Proportional, 13.0f, p.text_muted});
  }
  if (!have_persons) {
    ui::label("Units are found by the ids in your game data; choose your game on Game Setup to list them.",
              {Family::Proportional, 13.0f, p.text_muted});
  } else if (slot.units.empty()) {
    ui::label("No units were found in this slot.", {Family::Proportional, 13.0f, p.text_muted});
  } else {
    ui::label("Stats are what each unit has gained from level-ups; the game adds class and personal bases on top. HP "
              "is current HP.",
              {Family::Proportional, 12.5f, p.text_muted});
    // The count is compared before and after the grid rather than reset. Gold and renown are drawn
    // earlier and show their own warnings, so they do not trigger the note about marked fields.
    const int outside_before = g_outside_fields;
    unit_stats_grid(p, slot.units);
    if (g_outside_fields > outside_before)
      ui::label("Marked fields hold values outside what the editor sets; the save keeps them unless you change them. "
                "Hover one for its range.",
                {Family::Proportional, 12.5f, p.warning});
    ui::space(6);
    for (size_t i = 0; i < slot.units.size(); ++i) {
      SlotUnit& u = slot.units[i];
      // Units with nothing to show get no fold, but i still counts them, so the numbers shown
      // match the grid's row order.
      if (u.masteries.empty() && u.items.empty() && u.spells.empty()) continue;
      const std::string title = fmt::format("{}: masteries and items", u.name);
      // ImGui hashes only the part from ### on, so the fold's identity rests on the unit's
      // position and not on its name.
      const std::string label = fmt::format("{}###unit-more{}", title, i);
      const ImGuiID id = ImGui::GetID(label.c_str());
      if (gui::GuiContext::current().tree().take_request(id))
        ImGui::SetNextItemOpen(ImGui::GetStateStorage()->GetInt(id, 0) == 0);
      const bool open = ImGui::CollapsingHeader(label.c_str());
      ui::Response r;
      r.rect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
      r.id = id;
      ui::record(r, gui::Role::Button, title, gui::Action::Click, true, open ? "open" : "closed");
      if (open) unit_details(u.masteries, u.items, u.spells, p, i, ids);
    }
  }
  ui::space(8);
  // Asked after all fields are drawn, so an edit made this frame already enables Save and Revert.
  const bool dirty = slot_dirty(slot);
  slot_editor_panel(p, dirty, game_running, slot, out);
}

}  // namespace tarnwick

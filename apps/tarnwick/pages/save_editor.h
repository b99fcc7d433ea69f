#pragma once
// The slot editor card of the Saves page: checksums, gold and renown, the
// units grid, each unit's masteries and items, and the save/revert/close row.
// Every control writes straight into the open SlotSummary.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/saves/save_ids.h"
#include "tarnwick/saves/slot_edit.h"
#include "tarnwick/settings/page.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

// What the card tells the page after a frame; the page resets it before each.
struct SlotEditorResults {
  std::optional<std::pair<std::string, Tone>> status;
  bool saved = false;
  bool close = false;
};

struct MasteryGrade {
  std::string_view name;
  uint16_t from;  // the lowest experience that reaches it
};
extern const MasteryGrade kMasteryGrades[12];
extern const std::string_view kWeaponKinds[13];
// The last grade whose threshold `experience` reaches.
std::string_view mastery_grade(uint16_t experience);
// The item's name, else "item " and the key as eight lower-case hex digits.
std::string item_label(const SaveIdMap& items, uint32_t key);
// The table's names containing `search` (lower-cased), by name in byte order, at most 300.
std::vector<std::pair<std::string, uint32_t>> item_matches(const SaveIdMap& items, std::string_view search);

void slot_inspector(const Palette& p, std::string_view caption, SlotSummary& slot, bool have_persons,
                    const SaveIdTables& ids, bool game_running, SlotEditorResults& out);
void player_fields_row(const Palette& p, uint32_t& gold, uint32_t& renown);
void slot_editor_panel(const Palette& p, bool dirty, bool game_running, SlotSummary& slot, SlotEditorResults& out);

void unit_stats_grid(const Palette& p, std::vector<SlotUnit>& units);
void unit_stats_rows(const Palette& p, std::vector<SlotUnit>& units);
void unit_details(std::vector<UnitMastery>& masteries, std::vector<SlotItem>& items, std::vector<SlotItem>& spells,
                  const Palette& p, size_t index, const SaveIdTables& ids);
void mastery_rows(const Palette& p, std::vector<UnitMastery>& masteries, size_t index);
// The popup of a "set grade" combo.
void grade_picker(uint16_t& experience);
// The popup of an item entry's combo, its search text kept under `id`.
void item_picker(const Palette& p, uint32_t id, const SaveIdMap& items, uint32_t& item_id);

}  // namespace tarnwick

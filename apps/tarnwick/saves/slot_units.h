#pragma once
// Unit records in a slot payload, found by the byte patterns only a unit
// record makes (known person and class ids, nine small stats, level, HP,
// masteries, items), with where each field lies so edits go back in place.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "qv-core/bytes.h"
#include "tarnwick/saves/save_ids.h"

namespace tarnwick {

struct UnitMastery {
  uint64_t offset = 0;  // of the experience value
  uint8_t kind = 0;     // weapon kind, 0 to 12
  uint16_t experience = 0;
  bool operator==(const UnitMastery&) const = default;
};

struct SlotItem {
  uint64_t offset = 0;  // of the item key
  uint32_t item_id = 0;
  bool operator==(const SlotItem&) const = default;
};

struct SlotUnit {
  std::string name;  // from the person table
  std::vector<UnitMastery> masteries;
  std::vector<SlotItem> items;
  std::vector<SlotItem> spells;
  // Payload offsets: the record, its nine stats, its level byte.
  uint64_t record_offset = 0;
  uint64_t stats_offset = 0;
  uint64_t level_offset = 0;
  uint32_t class_id = 0;
  // Current HP, Str, Mag, Dex, Spd, Lck, Def, Res, Cha.
  std::array<uint16_t, 9> stats{};
  uint16_t max_hp = 0;
  uint8_t level = 0;
  uint8_t experience = 0;  // within the level, 0 to 99
  uint8_t hp_width = 4;    // maximum HP stored as a u32 (4) or one byte (1)
  bool operator==(const SlotUnit&) const = default;
};

// Every unit record of the payload, in payload order; none without persons.
std::vector<SlotUnit> read_slot_fields(qv::ByteSpan payload, const SaveIdTables& ids);

}  // namespace tarnwick

/*
 * Keeps one slot's edits in memory until they are saved. Reading fills the player fields and units
 * from the payload and copies both into the baseline; the dirty test compares with that copy and a
 * revert restores it. Saving patches the payload in place, at the offsets found while reading, so
 * its size does not change.
 */
#include "tarnwick/saves/slot_edit.h"

#include <algorithm>

#include <fmt/format.h>

#include "qv-core/utf8.h"

namespace tarnwick {

qv::Result<SlotSummary> read_slot_summary(const std::filesystem::path& path, const SaveIdTables& ids) {
  SlotSummary s;
  s.slot = QV_TRY(decode_save_slot(path));
  s.player = read_player_fields(s.slot.payload);
  s.units = read_slot_fields(s.slot.payload, ids);
  s.baseline = {s.player, s.units};
  return s;
}

bool slot_dirty(const SlotSummary& s) { return !(s.player == s.baseline.player && s.units == s.baseline.units); }

void revert_slot_edits(SlotSummary& s) {
  s.player = s.baseline.player;
  s.units = s.baseline.units;
}

namespace {

// Every offset came from reading this same payload; the checks only guard a
// summary whose payload was swapped underneath it.
template <typename T>
void put(qv::Bytes& p, uint64_t at, T v) {
  // Written as a subtraction so that a large offset cannot wrap: in 10 bytes a u32 at 6 fits,
  // while at 7 it is dropped.
  if (at <= p.size() && sizeof(T) <= p.size() - at) qv::store_le<T>(p.data() + at, v);
}

void write_fields(SlotSummary& s) {
  qv::Bytes& p = s.slot.payload;
  if (s.player.present)
    if (const auto start = player_data_start(p)) {
      put<uint32_t>(p, *start + kGoldOffset, s.player.gold);
      put<uint32_t>(p, *start + kRenownOffset, s.player.renown);
    }
  for (const SlotUnit& u : s.units) {
    for (size_t k = 0; k < u.stats.size(); ++k) put<uint16_t>(p, u.stats_offset + 2 * k, u.stats[k]);
    put<uint8_t>(p, u.level_offset, u.level);
    for (const auto& m : u.masteries) put<uint16_t>(p, m.offset, m.experience);
    for (const auto& it : u.items) put<uint32_t>(p, it.offset, it.item_id);
    for (const auto& it : u.spells) put<uint32_t>(p, it.offset, it.item_id);
    // The payload holds a running total: level 5 with 30 experience is stored as 500 + 30 - 100 =
    // 430, which read_slot_fields turns back into 30.
    const int total = 100 * std::max<int>(u.level, 1) + std::min<int>(u.experience, 99) - 100;
    put<uint16_t>(p, u.level_offset + 1, static_cast<uint16_t>(total));
    if (u.hp_width == 4)
      put<uint32_t>(p, u.level_offset + 5, u.max_hp);
    else
      put<uint8_t>(p, u.level_offset + 5, static_cast<uint8_t>(std::min<uint16_t>(u.max_hp, 255)));
  }
}

}  // namespace

SaveOutcome save_slot_edits(SlotSummary& s) {
  write_fields(s);
  // After a failed write the payload already holds the edits but the baseline does not move, so
  // the slot still counts as dirty.
  if (auto written = write_save_slot(s.slot); !written)
    return {false, fmt::format("Could not save: {}", written.error().text())};
  s.baseline = {s.player, s.units};
  return {true, fmt::format("Saved {}; the original is kept as {}.orig", s.slot.path.string(),
                            qv::utf8_lossy(s.slot.path.filename().string()))};
}

}  // namespace tarnwick

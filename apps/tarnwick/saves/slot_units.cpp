/*
 * Finds unit records by testing nearly every byte position of the payload against a chain of
 * patterns. A known person key and class key open a record, then a window after them is searched
 * for nine small stats followed by a level block. The level's position starts the mastery search,
 * and the end of the masteries starts the item search, so without masteries no items are looked
 * for. The offsets found are kept in each SlotUnit, where save_slot_edits uses them to write
 * fields back.
 */
#include "tarnwick/saves/slot_units.h"

#include <optional>
#include <vector>

namespace tarnwick {

namespace {

// Reads check no bounds: the caller must have made sure that the bytes are there.
struct Reader {
  qv::ByteSpan b;
  uint64_t n() const { return b.size(); }
  uint8_t u8(uint64_t at) const { return b[at]; }
  uint16_t u16(uint64_t at) const { return qv::load_le<uint16_t>(b.data() + at); }
  uint32_t u32(uint64_t at) const { return qv::load_le<uint32_t>(b.data() + at); }
};

struct LevelMatch {
  uint64_t level_offset;
  uint16_t max_hp;
  uint8_t hp_width;
};

// The level block after the stats at `stats`: up to four zero bytes, then a
// level of 1 to 99, a zero at +4 and a readable maximum HP at +5.
std::optional<LevelMatch> match_level(const Reader& r, uint64_t stats) {
  for (uint64_t g = 0; g <= 4; ++g) {
    const uint64_t l = stats + 18 + g;
    if (l >= r.n()) return std::nullopt;
    if (l + 9 <= r.n() && r.u8(l) >= 1 && r.u8(l) <= 99 && r.u8(l + 4) == 0) {
      const uint32_t wide = r.u32(l + 5);
      // The u32 reading goes first. Bytes 28 28 00 00 (hex) make 10280, out of range, so they are
      // then read as a one-byte HP of 40.
      if (wide >= 5 && wide <= 999) return LevelMatch{l, static_cast<uint16_t>(wide), 4};
      if (r.u8(l + 5) >= 5 && r.u8(l + 6) >= 5) return LevelMatch{l, r.u8(l + 5), 1};
    }
    if (r.u8(l) != 0) return std::nullopt;
  }
  return std::nullopt;
}

// The longest mastery list starting in L + 9 ..= L + 28; the earlier on ties.
std::optional<uint64_t> match_masteries(const Reader& r, uint64_t level) {
  std::optional<uint64_t> best;
  uint8_t best_count = 0;
  for (uint64_t c = level + 9; c <= level + 28 && c < r.n(); ++c) {
    const uint8_t m = r.u8(c);
    // Kinds run from 0 to 12 and must rise from entry to entry, so a list holds at most 13. Each
    // entry takes three bytes: the kind and a u16.
    if (m < 1 || m > 13 || c + 1 + 3ull * m > r.n() || m <= best_count) continue;
    bool ok = true;
    for (uint64_t k = 0; k < m && ok; ++k) {
      const uint64_t e = c + 1 + 3 * k;
      const uint8_t kind = r.u8(e);
      ok = kind <= 12 && (k == 0 || kind > r.u8(e - 3)) && r.u16(e + 1) <= 9999;
    }
    if (ok) best = c, best_count = m;
  }
  return best;
}

// The item and spell entries of the first list header from M on.
bool match_items(const Reader& r, uint64_t from, const SaveIdMap& items, SlotUnit& unit) {
  for (uint64_t q = from; q < from + 128 && q + 7 < r.n(); ++q) {
    const uint32_t pointer = r.u32(q);
    const uint8_t a = r.u8(q + 5), b = r.u8(q + 6);
    if (pointer < 1 || pointer > 0xFFFFFF || r.u8(q + 4) != 0 || a > 32 || b > 64 || a + b == 0) continue;
    std::vector<SlotItem> found;
    uint64_t at = q + 7;
    for (int k = 0; k < a + b; ++k) {
      if (at + 5 > r.n()) break;
      const uint8_t tag = r.u8(at);
      if (tag != 'A' && tag != 'a') break;
      const uint32_t key = r.u32(at + 1);
      if (!items.contains(key)) break;
      found.push_back({at + 1, key});
      at += tag == 'A' ? 5 : 13;
    }
    // All or nothing: a list that breaks off leaves the unit untouched and the search moves to the
    // next byte.
    if (found.size() != static_cast<size_t>(a + b)) continue;
    unit.items.assign(found.begin(), found.begin() + a);
    unit.spells.assign(found.begin() + a, found.end());
    return true;
  }
  return false;
}

}  // namespace

std::vector<SlotUnit> read_slot_fields(qv::ByteSpan payload, const SaveIdTables& ids) {
  std::vector<SlotUnit> units;
  const Reader r{payload};
  if (ids.persons.empty() || r.n() <= 80) return units;
  // Nearly every position fails the person lookup: a bit per folded key turns
  // most of them away before the hash table is asked.
  std::vector<uint64_t> maybe(1 << 10, 0);
  // Folds a key to 16 bits: the upper ten pick one of 1024 words, the lower six a bit in it.
  // 0x12345678 folds to 0x444C, which is word 273, bit 12. A clear bit rules a key out; a set one
  // may be a collision, so the table is still asked.
  const auto fold = [](uint32_t k) { return (k ^ (k >> 16)) & 0xFFFF; };
  for (const auto& entry : ids.persons) maybe[fold(entry.first) >> 6] |= uint64_t{1} << (fold(entry.first) & 63);
  // The furthest stats end at p + 16 + 39 + 18 = p + 73, so the 80-byte margin covers the key and
  // stats reads. The size test above keeps the subtraction from wrapping.
  for (uint64_t p = 0; p < r.n() - 80; ++p) {
    const uint32_t key = r.u32(p);
    if (!(maybe[fold(key) >> 6] >> (fold(key) & 63) & 1)) continue;
    const auto person = ids.persons.find(key);
    if (person == ids.persons.end()) continue;
    const uint32_t class_id = r.u32(p + 4);
    if (!ids.classes.empty() && !ids.classes.contains(class_id)) continue;
    std::optional<LevelMatch> level;
    uint64_t stats = 0;
    for (uint64_t i = 0; i < 40 && !level; ++i) {
      stats = p + 16 + i;
      bool small = true;
      for (uint64_t k = 0; k < 9 && small; ++k) small = r.u16(stats + 2 * k) < 256;
      if (small) level = match_level(r, stats);
    }
    if (!level) continue;

    SlotUnit u;
    u.name = person->second;
    u.record_offset = p;
    u.stats_offset = stats;
    u.level_offset = level->level_offset;
    u.class_id = class_id;
    for (uint64_t k = 0; k < 9; ++k) u.stats[k] = r.u16(stats + 2 * k);
    u.max_hp = level->max_hp;
    u.hp_width = level->hp_width;
    u.level = r.u8(u.level_offset);
    const int total = r.u16(u.level_offset + 1);
    // At level 5 a total of 430 gives 430 - 400 = 30. A total that does not fit the level, such as
    // 30, falls back to its remainder by 100.
    const int within = total - 100 * (u.level - 1);
    u.experience = static_cast<uint8_t>(within >= 0 && within < 100 ? within : total % 100);
    if (const auto c = match_masteries(r, u.level_offset)) {
      const uint8_t m = r.u8(*c);
      for (uint64_t k = 0; k < m; ++k) {
        const uint64_t e = *c + 1 + 3 * k;
        u.masteries.push_back({e + 1, r.u8(e), r.u16(e + 1)});
      }
      match_items(r, *c + 1 + 3ull * m, ids.items, u);
    }
    units.push_back(std::move(u));
  }
  return units;
}

}  // namespace tarnwick

#pragma once
// The game's 48-byte unit record, found by its shape: five values 5..100 in
// steps of 5, three zero bytes, max HP not below current HP, level 1 to 60,
// a counter up to 9,999,999.

#include <cstddef>
#include <bit>
#include <cstdint>
#include <cstring>

namespace tarnwick {

inline constexpr size_t kUnitRecordSize = 48;
inline constexpr uint32_t kUnitMaxHp = 8;        // byte
inline constexpr uint32_t kUnitStats[] = {10, 12, 14, 16, 18, 20, 22, 24};  // a byte each
inline constexpr uint32_t kUnitHp = 32;          // u16
inline constexpr uint32_t kUnitLevel = 38;       // byte
inline constexpr uint32_t kUnitCounter = 44;     // u32

// Bytes 5 to 7 are zero, tested with one load: almost every offset of a
// scan fails here.
inline bool may_be_unit_record(const uint8_t* r) {
  uint64_t head;
  std::memcpy(&head, r, 8);
  if constexpr (std::endian::native == std::endian::little) return (head >> 40) == 0;
  return (head & 0xFFFFFF) == 0;
}

// The signature test on 48 bytes, cheapest checks first.
inline bool is_unit_record(const uint8_t* r) {
  if ((r[5] | r[6] | r[7]) != 0) return false;
  for (int i = 0; i < 5; ++i)
    if (r[i] == 0 || r[i] > 100 || r[i] % 5 != 0) return false;
  const unsigned hp = unsigned(r[kUnitHp]) | unsigned(r[kUnitHp + 1]) << 8;
  if (r[kUnitMaxHp] == 0 || r[kUnitMaxHp] < hp) return false;
  if (uint8_t(r[kUnitLevel] - 1) > 59) return false;
  const uint32_t counter = uint32_t(r[kUnitCounter]) | uint32_t(r[kUnitCounter + 1]) << 8 |
                           uint32_t(r[kUnitCounter + 2]) << 16 | uint32_t(r[kUnitCounter + 3]) << 24;
  return counter <= 9'999'999;
}

}  // namespace tarnwick

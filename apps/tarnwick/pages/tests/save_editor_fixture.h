#pragma once
// A slot for the editor card's tests: player data and two units.

#include "apps/tarnwick/saves/tests/slot_fixture.h"
#include "qv-core/digest.h"
#include "tarnwick/saves/save_ids.h"

namespace tarnwick::test {

// A payload with player data and two units: Brannock (HP in a u32, four
// masteries, one item) and Mirquel (HP in one byte).
inline qv::Bytes editor_payload(bool player = true) {
  qv::Bytes p(400, 0);
  put_u32(p, 0, 300 + 32);
  put_u32(p, 300, qv::fnv1_32(std::span(reinterpret_cast<const uint8_t*>("GameUserData"), 12)));
  put_u32(p, 304, 200 + 32);
  put_u32(p, 200, 260 + 32);
  p[204] = player ? 0x17 : 0x16;
  put_u32(p, 210, 500);
  put_u32(p, 214, 30);
  // Brannock at 20.
  put_u32(p, 20, 0x11111111);
  for (int k = 0; k < 9; ++k) put_u16(p, 36 + 2 * k, 5);
  p[54] = 4;
  put_u16(p, 55, 350);
  put_u32(p, 59, 40);
  p[63] = 4;
  const uint16_t exp[4] = {19, 20, 2559, 2600};
  for (int k = 0; k < 4; ++k) p[64 + 3 * k] = static_cast<uint8_t>(k), put_u16(p, 65 + 3 * k, exp[k]);
  put_u32(p, 76, 0x123);
  p[81] = 1;
  p[83] = 'A';
  put_u32(p, 84, 7);
  // Mirquel at 120.
  put_u32(p, 120, 0x22222222);
  for (int k = 0; k < 9; ++k) put_u16(p, 136 + 2 * k, 6);
  p[154] = 2;
  p[159] = 45, p[160] = 6, p[161] = 0xFF, p[162] = 0xFF;
  return p;
}

inline SaveIdTables editor_ids() {
  SaveIdTables ids;
  ids.persons = {{0x11111111, "Brannock"}, {0x22222222, "Mirquel"}};
  ids.items = {{7, "Iron Sword"}, {8, "Fire"}, {9, "Steel Lance"}};
  return ids;
}

}  // namespace tarnwick::test

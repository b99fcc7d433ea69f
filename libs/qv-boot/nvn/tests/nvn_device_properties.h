#pragma once
// The device properties the host answers and their values, written out as
// the tests expect them, independently of the handler's own table.

#include <cstdint>
#include <initializer_list>
#include <map>

namespace qv::boot::testing {

inline std::map<uint32_t, uint64_t> expected_device_properties() {
  struct Group {
    uint32_t value;
    std::initializer_list<uint32_t> properties;
  };
  const Group groups[] = {
      {55, {0}},          {0, {1, 42, 90, 133}},       {18, {2}},      {0x10000, {3, 21, 82}},
      {256, {4, 17, 18}}, {8, {5, 20}},                {16, {6, 8, 10, 14, 27}},
      {4, {7, 11, 12, 13, 19}},                        {32, {9, 15, 16}}, {4096, {22, 25}},
      {1, {23, 24}},      {0x20000, {26}},             {0x100000, {70}}, {0x40000, {85}},
      {0x4000, {92}},
  };
  std::map<uint32_t, uint64_t> table;
  for (const auto& group : groups)
    for (uint32_t property : group.properties) table[property] = group.value;
  return table;
}

}  // namespace qv::boot::testing

#pragma once
// The id tables that name what a slot's payload holds by hash: persons
// ("PID_"), classes ("JID_") and items ("IID_"), each key mapped to the
// identifier without its prefix. Filled from the game data; read only.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarnwick {

using SaveIdMap = std::unordered_map<uint32_t, std::string>;

struct SaveIdTables {
  SaveIdMap persons;
  SaveIdMap classes;
  SaveIdMap items;
};

// The key of a whole identifier ("PID_Name"): the low 32 bits of its FNV-1 64.
uint32_t save_id_key(std::string_view identifier);

}  // namespace tarnwick

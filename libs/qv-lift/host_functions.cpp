/*
 * Assigns guest slot addresses to names in order of first request and maps an address back by
 * division.
 */
#include "qv-lift/host_functions.h"

#include <algorithm>

namespace qv::lift {

Result<uint64_t> HostFunctionTable::host_function_for(std::string_view name) {
  auto it = std::find(names.begin(), names.end(), name);
  if (it != names.end()) return base + kSlotBytes * static_cast<uint64_t>(it - names.begin());
  // A full table still answers for names it holds.
  if (base == 0 || names.size() >= capacity)
    return fail("no room for another run-time host function ({}); {} already exist", name, names.size());
  names.emplace_back(name);
  return base + kSlotBytes * (names.size() - 1);
}

std::optional<std::string_view> HostFunctionTable::name_at(uint64_t address) const {
  if (base == 0 || address < base) return std::nullopt;
  uint64_t slot = (address - base) / kSlotBytes;
  if (slot >= names.size()) return std::nullopt;
  // The view borrows from `names`; adding a name may invalidate it.
  return names[slot];
}

}  // namespace qv::lift

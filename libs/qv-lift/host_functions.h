#pragma once
// Run-time host functions handed to the guest as addresses: slot i of the
// table is the 16 guest bytes at base + 16 i, recognised by the run driver
// by address alone (nothing is written into guest memory).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/error.h"

namespace qv::lift {

struct HostFunctionTable {
  std::vector<std::string> names;  // slot order
  uint64_t base = 0;               // guest address of slot 0; 0 = not reserved
  uint64_t capacity = 0;           // slots reserved

  static constexpr uint64_t kSlotBytes = 16;

  // The slot address of `name`, adding it when new and there is room.
  Result<uint64_t> host_function_for(std::string_view name);
  // The name whose slot covers `address`, if any.
  std::optional<std::string_view> name_at(uint64_t address) const;
};

}  // namespace qv::lift

#pragma once
// std::pmr's default memory resource for the guest: an object in guest memory
// whose virtual functions are host functions handing allocation on to the
// game's own operator new and delete, and the default-resource getters.

#include <array>
#include <cstdint>
#include <string_view>

#include "qv-boot/hle/registry.h"

namespace qv::boot {

// The host function names of the resource's virtual table, in slot order.
inline constexpr std::array<std::string_view, 5> kPmrHostFunctionNames = {
    "<host> new_delete_resource::~new_delete_resource",
    "<host> new_delete_resource::~new_delete_resource (deleting)",
    "<host> new_delete_resource::do_allocate",
    "<host> new_delete_resource::do_deallocate",
    "<host> new_delete_resource::do_is_equal",
};
// The operator new and delete exports the resource hands on to, in this order.
inline constexpr std::array<std::string_view, 4> kPmrOperatorNames = {
    "_Znwm", "_ZnwmSt11align_val_t", "_ZdlPv", "_ZdlPvSt11align_val_t"};

struct PmrExport {
  std::string_view symbol;
  bool exported = false;
  uint64_t address = 0;
};

// Builds the 64-byte virtual table and object in the page arena and sets
// "pmr.new_delete" and "pmr.default" to the object (block + 56).
Result<void> install_pmr_resources(lift::Interpreter& interp, const std::array<uint64_t, 5>& host_functions,
                                   const std::array<PmrExport, 4>& exports);

}  // namespace qv::boot

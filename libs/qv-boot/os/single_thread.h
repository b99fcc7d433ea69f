#pragma once
// The nn::os single-guest-thread handler bodies that other families register
// under names of their own (register_os_single adds the nn::os rows, hle/registry.h).

#include <cstdint>

#include "qv-core/error.h"
#include "qv-lift/interpreter.h"

namespace qv::boot::os_single {

// nn::os::AllocateTlsSlot: the lowest free thread-local slot, its index
// written as a u32 at x0; x1 (a destructor) is ignored.
Result<uint64_t> allocate_tls_slot(lift::Interpreter& interp);

}  // namespace qv::boot::os_single

#pragma once
// The nn::os single-guest-thread handlers that other families register under
// names of their own (register_os_single adds the nn::os rows, hle/registry.h).

#include "qv-boot/hle/registry.h"

namespace qv::boot::os_single {

// nn::os::AllocateTlsSlot: the lowest free thread-local slot, its index
// written as a u32 at x0; x1 (a destructor) is ignored.
void allocate_tls_slot(HleResult& result, lift::Interpreter& interp);

}  // namespace qv::boot::os_single

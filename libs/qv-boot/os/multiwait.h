#pragma once
// nn::os MultiWait (the first signalled of several events and timer events)
// and message queues (rings of u64 messages in the game's buffer), for several
// guest threads on the cooperative scheduler.

#include <span>

#include "qv-boot/hle/registry.h"

namespace qv::boot {

// The exact rows of register_os_threads for multi-waits and message queues.
std::span<const HleTableRow> os_multiwait_rows();

}  // namespace qv::boot

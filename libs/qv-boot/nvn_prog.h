#pragma once
// NVN samplers, programs and events. Events are 32-bit values in the game's
// own pool storage; the event family fills `events`, and command replay
// signals them through signal_nvn_event.

#include <cstdint>
#include <map>
#include <optional>

#include "qv-core/error.h"
#include "qv-lift/interpreter.h"

namespace qv::boot {

struct NvnProgState {
  std::map<uint64_t, uint64_t> events;  // event object -> guest address of its value
};

// The guest address of the event's value word; none when it was never initialized.
std::optional<uint64_t> find_nvn_event(lift::Interpreter& interp, uint64_t event);

// Mode 1 adds `value` to the word (wrapping at 32 bits); every other mode
// writes it. The mode is an enum, so only its low 32 bits count.
Result<void> signal_nvn_event(lift::Interpreter& interp, uint64_t event, uint32_t mode, uint32_t value);

}  // namespace qv::boot

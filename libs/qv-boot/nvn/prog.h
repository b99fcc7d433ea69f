#pragma once
// NVN samplers, programs and events. Samplers answer from the setter records
// of the builder they were initialized from (copied to the sampler's own
// address); programs keep the shader stages the game hands over; events are
// 32-bit values in the game's own pool storage, and command replay signals
// them through signal_nvn_event.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "qv-boot/hle/registry.h"
#include "qv-core/error.h"
#include "qv-lift/interpreter.h"

namespace qv::boot {

struct NvnProgState {
  // Program object -> its stages: (code address, control-section address).
  std::map<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>> programs;
  std::map<uint64_t, uint64_t> samplers;  // sampler object -> the builder it was initialized from
  std::map<uint64_t, uint64_t> events;    // event object -> guest address of its value
  uint64_t shader_program_calls = 0;      // nvnProgramSetShaders and ...Ext calls in the run
};

// The guest address of the event's value word; none when it was never initialized.
std::optional<uint64_t> find_nvn_event(lift::Interpreter& interp, uint64_t event);

// Mode 1 adds `value` to the word (wrapping at 32 bits); every other mode
// writes it. The mode is an enum, so only its low 32 bits count.
Result<void> signal_nvn_event(lift::Interpreter& interp, uint64_t event, uint32_t mode, uint32_t value);

// Everything the sampler getters would report for `object`, in getter-table
// order, then the border colour's 16 bytes when one is recorded and readable.
std::vector<uint64_t> sampler_state_words(lift::Interpreter& interp, uint64_t object);

// The "nvn:nvnSamplerGet" prefix: answers from the recorded builder setters.
Result<HleResult> nvn_sampler_get(lift::Interpreter& interp);

}  // namespace qv::boot

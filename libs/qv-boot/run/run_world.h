#pragma once
// What run start-up builds for the dispatch loop: the interpreter with the
// run's guest memory and host state, the host names and their slots, the text
// and data ranges, the call targets and the scheduler. Private to the run driver.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "qv-boot/hle/host_state.h"
#include "qv-boot/hle/registry.h"
#include "qv-boot/os/sched.h"
#include "qv-boot/run/run.h"
#include "qv-lift/code_text.h"
#include "qv-lift/interpreter.h"

namespace qv::boot::detail {

struct TextRange {
  uint64_t start = 0, end = 0;
};

struct RunWorld {
  RunWorld(lift::Interpreter interp_, const HleRegistry& registry)
      : host_state(std::make_unique<HostState>()), interp(std::move(interp_)), host_names(registry) {
    attach_host(interp, *host_state);
  }

  // On the heap so that the interpreter's pointer to it survives moves of the world.
  std::unique_ptr<HostState> host_state;
  lift::Interpreter interp;
  GuestLayout layout;
  std::vector<std::pair<const ModuleImage*, uint64_t>> extra;  // module, base
  HleSlotCache host_names;                                      // index i owns the slot H + 16 i
  std::unordered_map<uint64_t, uint32_t> slot_index;            // H + 16 i -> i
  std::vector<TextRange> texts;
  Bytes code;  // what discovery and instruction-word reads see
  std::vector<Bytes> data_bytes;  // owners of the data ranges' bytes
  std::vector<lift::Segment> data_ranges;
  std::vector<uint64_t> call_targets;  // ascending, distinct
  std::vector<NamedEntry> entry_queue;
  std::string entry_name;
  uint64_t relocations_changed = 0;
  Scheduler scheduler;

  bool in_text(uint64_t address) const {
    for (const auto& t : texts)
      if (t.start <= address && address <= t.end && t.end - address >= 4) return true;
    return false;
  }
};

// Start-up: everything that happens before the first guest instruction.
Result<RunWorld> start_run(const ModuleImage& image, const RunOptions& options, const HleRegistry& registry);

}  // namespace qv::boot::detail

#pragma once
// Whether the only live guest thread is spinning: its whole machine state
// (registers, flags, pc, thread pointers, the exclusive monitor) comes back
// with memory unchanged in between. Guest code reads nothing else, so it then
// repeats forever and no other thread can end it. Any loop that changes a
// register, a flag or a byte of memory on its way round is progress, however
// long it runs.
//
// The run driver probes after a sole thread's cycle used its whole budget: a
// few hundred steps, the state sampled each time pc comes back to where the
// probe began. One saved state is compared with every sample and moved to the
// sample at each power-of-two count (Brent's scheme), so a cycle of any length
// up to half the probe is found, at the cost of one comparison per sample.

#include <cstdint>

#include "qv-lift/interpreter.h"

namespace qv::boot::detail {

inline constexpr uint64_t kSpinProbeSteps = 512;
inline constexpr size_t kSpinStoreLimit = 256;  // journal entries a repeat may look through

// The state a step depends on besides memory.
struct SpinState {
  lift::CpuState cpu;
  bool exclusive_valid = false;
  uint64_t exclusive_address = 0;

  static SpinState of(const lift::Interpreter& interp);
  bool operator==(const SpinState& other) const;
};

class RepeatFinder {
 public:
  // One sample, taken with the machine's journal on since the probe began. True when it equals
  // the saved state and every byte stored since then holds what it held when that state was
  // saved. Otherwise the sample may become the saved state.
  bool repeats(const lift::Interpreter& interp);

 private:
  SpinState saved_;
  size_t saved_journal_ = 0;  // journal entries when the state was saved
  uint64_t samples_ = 0;
  uint64_t next_move_ = 1;
};

}  // namespace qv::boot::detail

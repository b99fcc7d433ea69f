#pragma once
// AdvSIMD structure loads and stores: LD1-LD4/ST1-ST4 (multiple structures
// and single lane) and LD1R-LD4R, with post-index writeback.

#include <optional>

#include "qv-lift/interpreter.h"
#include "qv-lift/simd_decode.h"

namespace qv::lift {

// The instruction at interp.cpu.pc; nothing when it completed. The first
// failing access ends it and is returned: a Multi load then changes no
// register, Lane and Replicate loads keep what they wrote before it, stores
// keep the elements written before it, and no writeback happens.
std::optional<MemoryFault> simd_memory(Interpreter& interp, const SimdMem& mem);

}  // namespace qv::lift

#pragma once
// Whether guest code that used up a whole cycle's budget on the only live
// thread is spinning: a short probe of it runs with the per-step register
// trace and the store journal on, and a loop whose memory operands stay on the
// same few addresses and whose stores touch the same few bytes makes no
// progress. A loop walking memory (a checksum, a sort) does.

#include <cstdint>
#include <span>

#include "qv-core/bytes.h"
#include "qv-lift/interpreter.h"

namespace qv::boot::detail {

inline constexpr uint64_t kSpinProbeSteps = 2048;
inline constexpr size_t kSpinOperandLimit = 16;  // distinct memory operands a spin may use
inline constexpr size_t kSpinStoreLimit = 64;    // distinct bytes a spin may store

// `start`: the registers before the first traced step; `code`: the instruction words by guest address.
bool probe_shows_spin(const lift::CpuState& start, std::span<const lift::TraceEntry> steps,
                      std::span<const lift::JournalEntry> stores, ByteSpan code);

}  // namespace qv::boot::detail

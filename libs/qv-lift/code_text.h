#pragma once
// The module text as the lifter reads it: byte offsets into the text are the addresses, and the
// module's other segments sit at fixed bases in that same address space.

#include <cstdint>
#include <optional>
#include <span>

#include "qv-core/bytes.h"
#include "qv-lift/decoder.h"

namespace qv::lift {

// One data segment (read-only or writable data) at `base` in the text-offset address space.
struct Segment {
  uint64_t base = 0;
  ByteSpan bytes;
};

// A decoded word with where it came from.
struct ScannedInstruction {
  Instruction instruction;
  uint64_t address = 0;
  uint32_t word = 0;
};

// The little-endian word at `offset` when it is 4-aligned and lies wholly inside the text.
inline std::optional<uint32_t> read_word(ByteSpan text, uint64_t offset) {
  if (offset % 4 != 0 || offset > text.size() || text.size() - offset < 4) return std::nullopt;
  return load_le<uint32_t>(text.data() + offset);
}

}  // namespace qv::lift

#pragma once
// Jump-table recovery: recognises the compare, load and add sequence compilers emit in front of a
// BR through a table of offsets, and turns it into the list of targets the BR can reach.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qv-lift/code_text.h"

namespace qv::lift {

struct JumpTable {
  uint64_t default_target = 0;    // where the range check sends out-of-range indices (0: a mask
                                  // bounds the index, none is out of range)
  std::vector<uint64_t> targets;  // ascending, distinct
  uint64_t table = 0;             // address of the first entry
  uint64_t base = 0;              // address the scaled entries are added to
  uint32_t entries = 0;           // 1 to 2,048
  bool signed_ = false;           // entries are sign-extended
  uint8_t entry_size = 0;         // 1, 2 or 4 bytes
  uint8_t shift = 0;              // left shift of an entry before it is added to base

  bool operator==(const JumpTable&) const = default;
};

// General registers with a value known from a function's first instructions.
class RegisterConstants {
 public:
  std::optional<uint64_t> get(uint8_t reg) const {
    if (reg >= 32 || !(known_ >> reg & 1)) return std::nullopt;
    return values_[reg];
  }
  void set(uint8_t reg, uint64_t value) {
    if (reg >= 32) return;
    values_[reg] = value;
    known_ |= uint32_t{1} << reg;
  }
  void forget(uint8_t reg) {
    if (reg < 32) known_ &= ~(uint32_t{1} << reg);
  }
  bool empty() const { return known_ == 0; }

  // The address after the last instruction that went into the values.
  uint64_t end() const { return end_; }
  void set_end(uint64_t end) { end_ = end; }

 private:
  std::array<uint64_t, 32> values_{};
  uint32_t known_ = 0;
  uint64_t end_ = 0;
};

// How far before a BR (or before the start of its block) the table sequence is looked for.
inline constexpr uint64_t kJumpTableWindowBytes = 384;
// The largest table that is read.
inline constexpr uint32_t kMaxJumpTableEntries = 2048;

// The readable words from max(0, from - 384) up to and including `to`, decoded in address order.
std::vector<ScannedInstruction> decode_window(ByteSpan text, uint64_t from, uint64_t to);

// Register values after at most `count` words from `start`, ignoring control flow.
RegisterConstants register_constants(ByteSpan text, uint64_t start, uint64_t count);

// The value `reg` holds just before window[position], followed back through ADD immediates to an
// ADR/ADRP or MOVZ, or else taken from `constants`.
std::optional<uint64_t> value_before(std::span<const ScannedInstruction> window, size_t position,
                                     uint8_t reg, const RegisterConstants& constants);

// An entry of 1, 2 or 4 bytes from the text or, beyond it, from the first segment holding it.
std::optional<uint64_t> read_table_entry(ByteSpan text, std::span<const Segment> segments,
                                         uint64_t address, uint8_t size);

// The table behind the BR that ends `window`; nothing when any step or any entry fails. `entry`
// is the entry of the function holding the BR (0 when unknown): the table sequence is looked for
// behind it, and a range check in front of it counts only when its branch leads in behind it.
std::optional<JumpTable> recover_jump_table(ByteSpan text, std::span<const Segment> segments,
                                            const RegisterConstants& constants,
                                            std::span<const ScannedInstruction> window, uint64_t entry = 0);

// The targets of the BR at `br_address` from its own window alone (empty when none was found).
std::vector<uint64_t> jump_targets_at(ByteSpan text, std::span<const Segment> segments,
                                      uint64_t br_address);

}  // namespace qv::lift

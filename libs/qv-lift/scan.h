#pragma once
// Function and block discovery over a module text without symbols: candidate starts from branch
// and call targets and frame-setup prologues, and per-entry scans into blocks and edges.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qv-lift/code_text.h"
#include "qv-lift/jump_table.h"

namespace qv::lift {

enum class EdgeKind : uint8_t {
  Branch = 0,        // B, the taken side of a conditional branch, each jump-table target
  FallThrough = 1,   // the not-taken side of a conditional branch, the return point after BLR
  Return = 2,        // RET
  Call = 3,          // every BL; also the BLR that ends a block (no target)
  IndirectCall = 4,  // every BLR
  Unresolved = 5,    // a BR whose table was not found
};

struct Edge {
  std::optional<uint64_t> target;
  EdgeKind kind = EdgeKind::Branch;

  bool operator==(const Edge&) const = default;
};

// A linear run of instructions. Blocks of one function may overlap: a branch into the middle of
// a scanned block starts another block there. A block cut before another function's start
// (LiftOptions::trim_at_candidates) is not terminated and carries a FallThrough edge to it.
struct ScannedBlock {
  uint64_t start = 0;
  std::vector<ScannedInstruction> instructions;
  std::vector<Edge> edges;
  bool terminated = false;
  std::optional<JumpTable> jump_table;  // when the block ends in a BR whose table was found
};

struct ScannedFunction {
  uint64_t entry = 0;
  std::vector<ScannedBlock> blocks;  // ascending start, one per distinct start
  uint64_t unsupported = 0;          // Unallocated and Unsupported instructions
  uint64_t jump_tables = 0;          // blocks carrying a jump table
  uint64_t jump_table_targets = 0;   // targets of those tables
  uint64_t unresolved = 0;           // Unresolved edges
  uint64_t indirect_calls = 0;       // IndirectCall edges
  uint64_t unterminated = 0;         // blocks not ended by a block-ending instruction
  bool complete = false;             // nothing unresolved or unterminated, not cut by a limit
  bool touches_memory = false;
  bool has_calls = false;            // some BL or BLR
  bool budget_exhausted = false;     // stopped at the instruction or block limit
  // False for a piece cut from a function's body (LiftOptions::trim_at_candidates): it belongs
  // to the nearest piece before it that starts a function.
  bool starts_function = true;

  // Whether a block starts exactly at `address`.
  bool has_block(uint64_t address) const;
};

inline constexpr size_t kMaxBlockInstructions = 1024;
inline constexpr size_t kMaxFunctionBlocks = 2047;
inline constexpr uint64_t kRegisterConstantWords = 64;

// Frame-setup words (STP X29, X30, [SP, #-n]! or SUB SP, SP, #n) right after a zero word, a B,
// a BR or a RET; ascending, at most `cap` of them, offset 0 never.
std::vector<uint64_t> find_prologue_starts(ByteSpan text, size_t cap);

// The entry offset, every branch, call and return-point target, every jump-table target, and
// up to `cap` new prologue starts; ascending and distinct.
std::vector<uint64_t> collect_candidate_starts(ByteSpan text, std::span<const Segment> segments,
                                               uint64_t entry_offset, size_t cap);

// Walks the function at `entry` block by block. Branches into `function_entries` (ascending)
// leave the function and are not followed. Nothing when `entry` is unaligned or unreadable.
std::optional<ScannedFunction> scan_module(ByteSpan text, std::span<const Segment> segments,
                                           uint64_t entry, uint64_t instruction_limit,
                                           std::span<const uint64_t> function_entries);

}  // namespace qv::lift

#pragma once
// NVN command buffers recorded on the host. The game's command and control
// memory is only accounted, never used: every nvnCommandBuffer proc without a
// handler of its own is kept as a RecordedCommand, with copies of the small
// structures and arrays its arguments point at, in a list that
// EndRecording turns into a command handle for the queue to replay.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv-boot/hle/registry.h"
#include "qv-boot/nvn/mem.h"
#include "qv-core/bytes.h"
#include "qv-core/error.h"
#include "qv-lift/interpreter.h"

namespace qv::boot {

struct RecordedCommand {
  std::vector<Bytes> captures;     // one per capture rule, in rule order
  std::array<uint64_t, 7> args{};  // x1 to x7
  std::array<uint64_t, 4> floats{};  // d0 to d3
  uint32_t slot = 0;               // the proc's host function slot
};

// Commands in call order. A deque: a long recording grows in small blocks,
// never copying what it holds or faulting in one ever larger block.
using CommandList = std::deque<RecordedCommand>;

struct CommandBufferRecord {
  std::optional<CommandList> recording;  // present exactly while recording
  uint64_t command_memory = 0;  // sizes given to AddCommandMemory (wrapping sum)
  uint64_t control_memory = 0;  // sizes given to AddControlMemory (wrapping sum)
  uint64_t memory_callback = 0;
  uint64_t memory_callback_data = 0;
};

// Recorded commands live on the host until their handle is finalized or
// dropped: a game that records without end stops with a clear text at this
// many bytes instead of growing the host's memory.
inline constexpr uint64_t kRecordedBytesBudget = uint64_t{256} << 20;

struct NvnCommandLists {
  std::map<uint64_t, CommandBufferRecord> buffers;                // by command buffer object
  std::map<uint64_t, CommandList> lists;                          // by command handle
  std::deque<uint64_t> handle_order;                              // live handles, oldest first
  uint64_t handle_counter = 0;                                    // handles issued this run
  uint64_t submitted_total = 0;                                   // commands replayed (replay's)
  std::map<std::string, uint64_t, std::less<>> replay_counts;     // by command name (replay's)
  bool evicted = false;  // whether a handle was dropped for the window yet
  uint64_t held_bytes = 0;  // host bytes the open recordings and live lists hold
  uint64_t budget = kRecordedBytesBudget;
};

// At most this many handles are live; the oldest goes when one more is issued.
inline constexpr size_t kLiveCommandHandles = 65536;
inline constexpr uint64_t kFirstCommandHandle = 0x7E0000000100;
inline constexpr uint64_t kCommandHandleStep = 0x100;

// The proc name with every leading "nvnCommandBuffer" removed.
std::string_view nvn_command_name(std::string_view proc);

// One capture: count x element bytes at the pointer register; an uncounted
// rule has count 1. Counts are the low 32 bits of their register.
struct CaptureRule {
  bool counted = false;
  uint8_t count_reg = 0;
  uint8_t pointer_reg = 0;
  uint32_t element_bytes = 0;
};

// The capture rules of a command name; empty for commands that capture nothing.
std::span<const CaptureRule> capture_rules(std::string_view command);

// The handler of every nvnCommandBuffer proc without one of its own: appends
// the call to x0's open list.
Result<uint64_t> nvn_record_command(lift::Interpreter& interp);

// ---- Replay (replay.cpp) -------------------------------------------------------------------
// Submitted handles run on the host at once; only commands whose results the
// game can see in guest memory or other NVN objects have an effect (buffer
// fills, copies and updates, reports, fences, event signals, texture clears
// and copies, calls of other handles); every command is counted by name.

// A submitted handle replays at depth 0, a handle it calls at depth 1, and so
// on: depth 9 fails.
inline constexpr uint32_t kMaxReplayDepth = 8;
// Depth alone bounds nothing when each level calls many handles.
inline constexpr uint64_t kMaxNestedReplays = 1'000'000;

// x0 queue, w1 count, x2 array of command handles: each replayed in order.
Result<uint64_t> nvn_queue_submit_commands(lift::Interpreter& interp);
// One handle's commands, as one submit of it would replay them at `depth`.
Result<void> replay_command_buffer(lift::Interpreter& interp, uint64_t handle, uint32_t depth);
// The guest address behind a GPU range: the first pool with storage, by
// object address, that holds all of it; none when no pool does.
inline std::optional<uint64_t> resolve_pool_range(lift::Interpreter& interp, uint64_t start, uint64_t length) {
  return gpu_range_guest_address(interp, start, length);
}

}  // namespace qv::boot

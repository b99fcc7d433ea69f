// Replaying command handles: the submit handler, one handle's replay with
// its nesting limits, and the effect of each command that has one.
//
// Sections: effects by command name; one replay; the submit.

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"
#include "qv-boot/nvn/cmd.h"
#include "qv-boot/nvn/mem.h"
#include "qv-boot/nvn/nvn.h"
#include "qv-boot/nvn/prog.h"
#include "qv-boot/nvn/tex.h"

namespace qv::boot {

namespace {

// ---- Effects by command name ---------------------------------------------------------------------

enum class Effect : uint8_t {
  None,
  FenceSync,
  SignalEvent,
  ReportValue,
  ReportCounter,
  ClearBuffer,
  CopyBufferToBuffer,
  UpdateUniformBuffer,
  CallCommands,
  ClearTextureFloat,
  ClearTextureInteger,
  CopyTextureToTexture,
};

constexpr std::pair<std::string_view, Effect> kEffects[] = {
    {"FenceSync", Effect::FenceSync},
    {"SignalEvent", Effect::SignalEvent},
    {"ReportValue", Effect::ReportValue},
    {"ReportCounter", Effect::ReportCounter},
    {"ClearBuffer", Effect::ClearBuffer},
    {"CopyBufferToBuffer", Effect::CopyBufferToBuffer},
    {"UpdateUniformBuffer", Effect::UpdateUniformBuffer},
    {"CallCommands", Effect::CallCommands},
    {"CopyCommands", Effect::CallCommands},
    {"ClearTexture", Effect::ClearTextureFloat},
    {"ClearTexturei", Effect::ClearTextureInteger},
    {"ClearTextureui", Effect::ClearTextureInteger},
    {"CopyTextureToTexture", Effect::CopyTextureToTexture},
};

Effect effect_of(std::string_view command) {
  for (const auto& [name, effect] : kEffects)
    if (name == command) return effect;
  return Effect::None;
}

// What one submit carries through its replays: each slot's effect, looked up
// on its first command, and each slot's count, added to the family's counts
// by name when the submit ends (nothing reads them in between).
struct ReplayRun {
  explicit ReplayRun(const lift::Interpreter& interp)
      : effects(interp.hooks.host_functions.names.size()), counts(effects.size() + 1) {}

  Effect effect(const lift::Interpreter& interp, uint32_t slot) {
    if (slot >= effects.size()) return Effect::None;
    auto& known = effects[slot];
    if (!known) known = effect_of(nvn_command_name(nvn_member_name(interp, slot)));
    return *known;
  }
  // The last count is of commands whose slot is past the table: their name is empty.
  void count(uint32_t slot) { ++counts[std::min<size_t>(slot, effects.size())]; }

  void add_counts(lift::Interpreter& interp) {
    std::vector<std::pair<std::string, uint64_t>> named;
    for (size_t slot = 0; slot < counts.size(); ++slot)
      if (counts[slot] != 0)
        named.emplace_back(nvn_command_name(nvn_member_name(interp, static_cast<uint32_t>(slot))), counts[slot]);
    with_family_state<NvnCommandLists>(interp, [&](NvnCommandLists& lists) {
      for (auto& [name, n] : named) {
        if (auto it = lists.replay_counts.find(name); it != lists.replay_counts.end()) it->second += n;
        else lists.replay_counts.emplace(std::move(name), n);
      }
    });
    std::ranges::fill(counts, 0);
  }

  std::vector<std::optional<Effect>> effects;
  std::vector<uint64_t> counts;
  uint64_t nested = 0;  // replays of called handles in this submit
};

Result<void> replay(lift::Interpreter& interp, ReplayRun& run, uint64_t handle, uint32_t depth);

std::span<const uint8_t> capture_at(const RecordedCommand& command, size_t i) {
  return i < command.captures.size() ? std::span<const uint8_t>(command.captures[i]) : std::span<const uint8_t>();
}

// The handle array of CallCommands, read now: a called handle may change it.
// Handles past the nesting budget are never replayed, so they are not copied.
Result<void> call_commands(lift::Interpreter& interp, ReplayRun& run, const RecordedCommand& command, uint32_t depth) {
  const uint64_t count = static_cast<uint32_t>(command.args[0]), array = command.args[1];
  const auto bytes = QV_TRY(guest_read_view(interp.machine.memory, array, count * 8));
  const uint64_t copied = std::min(count, kMaxNestedReplays - std::min(run.nested, kMaxNestedReplays) + 1);
  std::vector<uint64_t> handles(copied);
  std::memcpy(handles.data(), bytes.data(), copied * 8);
  for (const uint64_t handle : handles) {
    if (++run.nested > kMaxNestedReplays)
      return fail("command handles call each other more than {} times in one submit", kMaxNestedReplays);
    QV_TRY(replay(interp, run, handle, depth + 1));
  }
  return {};
}

Result<void> apply(lift::Interpreter& interp, ReplayRun& run, Effect effect, const RecordedCommand& command,
                   uint32_t depth) {
  const auto& x = command.args;  // x[0] is x1
  const auto w = [&](unsigned reg) { return static_cast<uint32_t>(x[reg - 1]); };
  auto& memory = interp.machine.memory;
  switch (effect) {
    case Effect::None: return {};
    case Effect::FenceSync:
      with_family_state<NvnMemoryState>(interp, [&](NvnMemoryState& state) { state.syncs[x[0]] = true; });
      return {};
    case Effect::SignalEvent: return signal_nvn_event(interp, x[0], w(2), w(5));
    case Effect::ReportValue:
      if (const auto at = resolve_pool_range(interp, x[1], 4)) return write_guest_u32(memory, *at, w(1));
      return {};
    case Effect::ReportCounter:
      if (const auto at = resolve_pool_range(interp, x[1], 16)) {
        uint8_t report[16] = {};  // a zero word, then the timestamp
        const uint64_t timestamp = nvn_timestamp_ns();
        std::memcpy(report + 8, &timestamp, 8);
        return write_guest_bytes(memory, *at, report);
      }
      return {};
    case Effect::ClearBuffer:
      if (const auto at = resolve_pool_range(interp, x[0], x[1])) {
        const auto out = QV_TRY(guest_write_view(memory, *at, x[1]));
        const uint32_t value = w(3);
        uint8_t pattern[4];
        std::memcpy(pattern, &value, 4);
        for (size_t i = 0; i < out.size(); ++i) out[i] = pattern[i % 4];
      }
      return {};
    case Effect::CopyBufferToBuffer: {
      const auto source = resolve_pool_range(interp, x[0], x[2]);
      const auto destination = resolve_pool_range(interp, x[1], x[2]);
      if (!source || !destination) return {};
      const auto in = QV_TRY(guest_read_view(memory, *source, x[2]));
      const auto out = QV_TRY(guest_write_view(memory, *destination, x[2]));
      std::memmove(out.data(), in.data(), in.size());  // as if read whole before the write
      return {};
    }
    case Effect::UpdateUniformBuffer: {
      const auto data = capture_at(command, 0);
      if (const auto at = resolve_pool_range(interp, x[0] + x[2], data.size())) return write_guest_bytes(memory, *at, data);
      return {};
    }
    case Effect::CallCommands: return call_commands(interp, run, command, depth);
    case Effect::ClearTextureFloat:
    case Effect::ClearTextureInteger:
      return clear_texture(interp, x[0], x[1], capture_at(command, 0), capture_at(command, 1),
                           effect == Effect::ClearTextureFloat);
    case Effect::CopyTextureToTexture:
      return copy_texture_to_texture(interp, x[0], x[1], capture_at(command, 0), x[3], x[4], capture_at(command, 1));
  }
  return {};
}

// ---- One replay -----------------------------------------------------------------------------------

Result<void> replay(lift::Interpreter& interp, ReplayRun& run, uint64_t handle, uint32_t depth) {
  if (depth > kMaxReplayDepth) return fail("command handles nest deeper than {}", kMaxReplayDepth);
  // A copy: effects and nested replays take the family lock while it runs.
  auto list = with_family_state<NvnCommandLists>(interp, [&](NvnCommandLists& lists) -> std::optional<CommandList> {
    const auto found = lists.lists.find(handle);
    if (found == lists.lists.end()) return std::nullopt;
    return found->second;
  });
  if (!list) return fail("submitted command handle {:#x} does not exist", handle);
  for (const auto& command : *list) {
    QV_TRY(apply(interp, run, run.effect(interp, command.slot), command, depth));
    run.count(command.slot);
  }
  return {};
}

// ---- The submit --------------------------------------------------------------------------------------


}  // namespace

Result<uint64_t> nvn_queue_submit_commands(lift::Interpreter& interp) {
  const uint64_t count = arg_u32(interp, 1), array = arg_u64(interp, 2);
  const auto bytes = QV_TRY(guest_read_view(interp.machine.memory, array, count * 8));
  std::vector<uint64_t> handles(count);
  if (count) std::memcpy(handles.data(), bytes.data(), count * 8);  // an empty view's data may be null
  ReplayRun run(interp);
  for (const uint64_t handle : handles) {
    if (auto done = replay(interp, run, handle, 0); !done) {
      run.add_counts(interp);
      return fail(std::move(done.error()));
    }
  }
  run.add_counts(interp);
  with_family_state<NvnCommandLists>(interp, [&](NvnCommandLists& lists) { lists.submitted_total += count; });
  return 0;
}

Result<void> replay_command_buffer(lift::Interpreter& interp, uint64_t handle, uint32_t depth) {
  ReplayRun run(interp);
  auto done = replay(interp, run, handle, depth);
  run.add_counts(interp);
  return done;
}

}  // namespace qv::boot

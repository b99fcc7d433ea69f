// NVN command buffer recording.
//
// Sections: the capture table; recording a call; command buffer handlers;
// ending a recording and command handles; the registrar.

#include "qv-boot/nvn/cmd.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"
#include "qv-boot/nvn/nvn.h"

namespace qv::boot {

// ---- The capture table ---------------------------------------------------------------------

namespace {

// A rule for a fixed number of bytes: at(1, 8) copies 8 bytes from the address in x1.
constexpr CaptureRule at(uint8_t pointer, uint32_t bytes) { return {false, 0, pointer, bytes}; }
// A rule for an array whose length is in a register: counted(2, 3, 16) with x2 = 3 copies 48 bytes
// from the address in x3.
constexpr CaptureRule counted(uint8_t count, uint8_t pointer, uint32_t bytes) { return {true, count, pointer, bytes}; }

// Holds up to two rules; rule_count says how many are in use, since an unused one is merely zeroed
// and looks like a rule for x0.
struct CaptureRow {
  std::string_view command;
  std::array<CaptureRule, 2> rules;
  uint8_t rule_count;
};

constexpr CaptureRow one(std::string_view command, CaptureRule a) { return {command, {a, {}}, 1}; }
constexpr CaptureRow two(std::string_view command, CaptureRule a, CaptureRule b) { return {command, {a, b}, 2}; }

// Lists the commands whose arguments point at guest memory that must be copied at recording time,
// because the game may reuse it before the list is submitted. Names omit the common prefix, and
// register numbers index cpu.x, where x0 is the command buffer. A command without a row is
// recorded with its registers alone.
constexpr CaptureRow kCaptureTable[] = {
    one("BindBlendState", at(1, 8)),
    one("BindDepthStencilState", at(1, 8)),
    one("BindMultisampleState", at(1, 8)),
    one("BindColorState", at(1, 4)),
    one("BindChannelMaskState", at(1, 4)),
    one("BindPolygonState", at(1, 4)),
    one("BindVertexStreamState", counted(1, 2, 8)),
    one("BindVertexAttribState", counted(1, 2, 4)),
    two("SetRenderTargets", counted(1, 2, 8), counted(1, 3, 8)),
    one("SetBlendColor", at(1, 16)),
    one("ClearColor", at(2, 16)),
    one("ClearColori", at(2, 16)),
    one("ClearColorui", at(2, 16)),
    one("SetDepthRanges", counted(2, 3, 8)),
    one("SetScissors", counted(2, 3, 16)),
    one("SetViewports", counted(2, 3, 16)),
    one("BindVertexBuffers", counted(2, 3, 16)),
    one("BindTransformFeedbackBuffers", counted(2, 3, 16)),
    one("BindImages", counted(3, 4, 8)),
    one("BindImagesDeferred", counted(3, 4, 8)),
    one("BindTextures", counted(3, 4, 8)),
    one("BindTexturesDeferred", counted(3, 4, 8)),
    one("BindSeparateTextures", counted(3, 4, 8)),
    one("BindSeparateTexturesDeferred", counted(3, 4, 8)),
    one("BindSeparateSamplers", counted(3, 4, 8)),
    one("BindSeparateSamplersDeferred", counted(3, 4, 8)),
    one("BindUniformBuffers", counted(3, 4, 16)),
    one("BindUniformBuffersDeferred", counted(3, 4, 16)),
    one("BindStorageBuffers", counted(3, 4, 16)),
    one("BindStorageBuffersDeferred", counted(3, 4, 16)),
    one("UpdateUniformBuffer", counted(4, 5, 1)),
    two("ClearTexture", at(3, 24), at(4, 16)),
    two("ClearTexturei", at(3, 24), at(4, 16)),
    two("ClearTextureui", at(3, 24), at(4, 16)),
    two("DrawTexture", at(2, 16), at(3, 16)),
    two("CopyTextureToTexture", at(3, 24), at(6, 24)),
    one("CopyTextureToBuffer", at(3, 24)),
    one("CopyBufferToTexture", at(4, 24)),
};

constexpr std::string_view kCommandPrefix = "nvnCommandBuffer";

}  // namespace

// The result is a view into proc and lives no longer than the text behind it. A name without the
// prefix comes back unchanged.
std::string_view nvn_command_name(std::string_view proc) {
  while (proc.starts_with(kCommandPrefix)) proc.remove_prefix(kCommandPrefix.size());
  return proc;
}

namespace {

constexpr size_t kLongestCommand = [] {
  size_t longest = 0;
  for (const auto& row : kCaptureTable) longest = std::max(longest, row.command.size());
  return longest;
}();

// The table's rows ordered by name length, and where each length starts.
struct RowsByLength {
  // Rows of length n occupy start[n] up to start[n + 1], so the array needs one element past the
  // longest length. The offsets are bytes, which limits the table to 255 rows.
  std::array<CaptureRow, std::size(kCaptureTable)> rows{};
  std::array<uint8_t, kLongestCommand + 2> start{};
};

// Collects the rows length by length at compile time. Two names have 10 characters and three have
// 11, so start[10] is 0, start[11] is 2 and start[12] is 5.
constexpr RowsByLength kRowsByLength = [] {
  RowsByLength index;
  size_t next = 0;
  for (size_t length = 0; length <= kLongestCommand; ++length) {
    index.start[length] = static_cast<uint8_t>(next);
    for (const auto& row : kCaptureTable)
      if (row.command.size() == length) index.rows[next++] = row;
  }
  // Closes the last group; a lookup of the longest names reads this element as its end.
  index.start[kLongestCommand + 1] = static_cast<uint8_t>(next);
  return index;
}();

}  // namespace

std::span<const CaptureRule> capture_rules(std::string_view command) {
  // Every recorded call looks its rules up: rows are grouped by name length,
  // so a name is settled by a few comparisons and never hashed.
  if (command.size() > kLongestCommand) return {};
  // The size check above keeps both start lookups in range. An empty name finds an empty group, so
  // its first character is never read. The returned span points into this constant table and stays
  // valid for the whole run.
  const auto& index = kRowsByLength;
  for (size_t i = index.start[command.size()]; i < index.start[command.size() + 1]; ++i)
    if (index.rows[i].command[0] == command[0] && index.rows[i].command == command) return std::span(index.rows[i].rules).first(index.rows[i].rule_count);
  return {};
}

// ---- Recording a call ----------------------------------------------------------------------

namespace {

// Gives the handlers their one way to the shared command list state and passes the callback's
// result through. Failure texts and log lines are produced after the callback has returned.
template <typename Work>
decltype(auto) with_lists(lift::Interpreter& interp, Work&& work) {
  return with_family_state<NvnCommandLists>(interp, std::forward<Work>(work));
}

Result<Bytes> capture(const lift::Interpreter& interp, const CaptureRule& rule) {
  const uint64_t pointer = interp.cpu.x[rule.pointer_reg];
  // The count is taken from the low 32 bits of the register: 0x100000002 counts as 2. This is also
  // what bounds the product below.
  const uint64_t count = rule.counted ? static_cast<uint32_t>(interp.cpu.x[rule.count_reg]) : 1;
  // A null pointer or a zero count gives an empty capture instead of a failure, so the captures
  // still line up one to one with the rules.
  if (pointer == 0 || count == 0) return Bytes{};
  const uint64_t size = count * rule.element_bytes;  // at most 2^32 x 24: no wrap
  const auto& memory = interp.machine.memory;
  // The range is checked before a host pointer is formed from the guest address.
  if (!memory.fits(pointer, size)) return fail("host read of {} bytes at {:#x} is outside guest memory", size, pointer);
  return Bytes(memory.data() + pointer, memory.data() + pointer + size);
}

// The budget price of a command: its record, plus a header and the contents of each capture. The
// same formula charges on recording and refunds on release, so a change here keeps the two in
// balance. Spare vector capacity is not counted.
uint64_t command_bytes(const std::vector<Bytes>& captures) {
  uint64_t bytes = sizeof(RecordedCommand);
  for (const Bytes& capture : captures) bytes += sizeof(Bytes) + capture.size();
  return bytes;
}

uint64_t list_bytes(const CommandList& list) {
  uint64_t bytes = 0;
  for (const RecordedCommand& command : list) bytes += command_bytes(command.captures);
  return bytes;
}

// What a recording or list held goes back to the budget when it is dropped.
void release(NvnCommandLists& lists, const CommandList& list) { lists.held_bytes -= std::min(lists.held_bytes, list_bytes(list)); }

// The refund has to come before reset(), because it is worked out from the commands still in the
// list. Without an open recording this does nothing.
void drop_recording(NvnCommandLists& lists, CommandBufferRecord& record) {
  if (record.recording) release(lists, *record.recording);
  record.recording.reset();
}

// ---- Command buffer handlers ----------------------------------------------------------------

// Runs `work` on the record of x0, or fails with the never-initialized text.
template <typename Work>
Result<uint64_t> on_buffer(lift::Interpreter& interp, Work&& work) {
  // An empty optional carries "no such record" out of the callback, and the failure text is then
  // built outside it. The work gets a reference to the stored record, so its changes persist.
  const uint64_t buffer = arg_u64(interp, 0);
  auto answer = with_lists(interp, [&](NvnCommandLists& lists) -> std::optional<uint64_t> {
    const auto record = lists.buffers.find(buffer);
    if (record == lists.buffers.end()) return std::nullopt;
    return work(record->second);
  });
  if (!answer) return fail("{} on command buffer {:#x}, which was never initialized", nvn_proc_name_view(interp), buffer);
  return *answer;
}

void buffer_initialize(HleResult& result, lift::Interpreter& interp) {
  with_lists(interp, [&](NvnCommandLists& lists) {
    // operator[] makes the record on first use. A buffer initialized again loses its open
    // recording, whose bytes must be refunded before the record is overwritten, or they would stay
    // charged.
    CommandBufferRecord& record = lists.buffers[arg_u64(interp, 0)];
    drop_recording(lists, record);
    record = CommandBufferRecord{};
  });
  result = HleResult::Ok{1};
}

// An unknown buffer is accepted and still answers 0. Handles already issued from this buffer stay
// valid, since their lists are stored apart from it.
void buffer_finalize(HleResult& result, lift::Interpreter& interp) {
  with_lists(interp, [&](NvnCommandLists& lists) {
    const auto record = lists.buffers.find(arg_u64(interp, 0));
    if (record == lists.buffers.end()) return;
    drop_recording(lists, record->second);
    lists.buffers.erase(record);
  });
  result = HleResult::Ok{0};
}

Result<uint64_t> begin_recording(lift::Interpreter& interp) {
  const uint64_t buffer = arg_u64(interp, 0);
  auto answer = with_lists(interp, [&](NvnCommandLists& lists) {
    const auto record = lists.buffers.find(buffer);
    if (record == lists.buffers.end()) return false;
    // Beginning again while a recording is open discards what it held and refunds it, then starts
    // empty. Memory totals and callback values in the record are kept.
    drop_recording(lists, record->second);
    record->second.recording.emplace();
    return true;
  });
  if (!answer) return fail("{} on command buffer {:#x}, which was never initialized", nvn_proc_name_view(interp), buffer);
  return 0;
}

Result<uint64_t> is_recording(lift::Interpreter& interp) {
  return on_buffer(interp, [](CommandBufferRecord& r) { return uint64_t{r.recording.has_value()}; });
}

Result<uint64_t> add_command_memory(lift::Interpreter& interp) {
  // The size is the fourth argument here, but the third in add_control_memory.
  const uint64_t size = arg_u64(interp, 3);
  return on_buffer(interp, [&](CommandBufferRecord& r) {
    r.command_memory += size;
    return uint64_t{0};
  });
}

Result<uint64_t> add_control_memory(lift::Interpreter& interp) {
  const uint64_t size = arg_u64(interp, 2);
  return on_buffer(interp, [&](CommandBufferRecord& r) {
    r.control_memory += size;
    return uint64_t{0};
  });
}

// The field is a template argument, so each field gets a plain function of its own that can stand
// in the handler table. Used for both the memory totals and the callback words.
template <uint64_t CommandBufferRecord::*Field>
Result<uint64_t> get_word(lift::Interpreter& interp) {
  return on_buffer(interp, [](CommandBufferRecord& r) { return r.*Field; });
}

template <uint64_t CommandBufferRecord::*Field>
Result<uint64_t> set_word(lift::Interpreter& interp) {
  const uint64_t value = arg_u64(interp, 1);
  return on_buffer(interp, [&](CommandBufferRecord& r) {
    r.*Field = value;
    return uint64_t{0};
  });
}

// Answers 0 for calls that have no effect on the host, yet still fails for a buffer that was never
// initialized.
Result<uint64_t> nvn_cmdbuf_fixed_answer(lift::Interpreter& interp) {
  return on_buffer(interp, [](CommandBufferRecord&) { return uint64_t{0}; });
}

// ---- Ending a recording and command handles --------------------------------------------------

Result<uint64_t> end_recording(lift::Interpreter& interp) {
  const uint64_t buffer = arg_u64(interp, 0);
  std::optional<uint64_t> evicted;  // the first handle this run dropped for the window
  auto handle = with_lists(interp, [&](NvnCommandLists& lists) -> std::optional<uint64_t> {
    const auto record = lists.buffers.find(buffer);
    // An unknown buffer and one with no open recording are treated alike and share one failure
    // text.
    if (record == lists.buffers.end() || !record->second.recording) return std::nullopt;
    // Handles are numbers spaced by a fixed step, not addresses. The counter goes up with each
    // recording and is not turned back by finalizing, so a dropped handle is not soon given to
    // another list.
    const uint64_t issued = kFirstCommandHandle + lists.handle_counter++ * kCommandHandleStep;
    // The commands move to the handle together with their charge: held_bytes is left as it is
    // until the handle is finalized or evicted.
    lists.lists[issued] = std::move(*record->second.recording);
    record->second.recording.reset();
    lists.handle_order.push_back(issued);
    // The new handle is already in the queue, so passing the limit pushes out the oldest one,
    // never the one just issued.
    while (lists.handle_order.size() > kLiveCommandHandles) {
      const uint64_t oldest = lists.handle_order.front();
      lists.handle_order.pop_front();
      if (const auto gone = lists.lists.find(oldest); gone != lists.lists.end()) {
        release(lists, gone->second);
        lists.lists.erase(gone);
      }
      // The flag is read before it is set, so the very first eviction is reported and later ones
      // stay silent.
      if (!lists.evicted) evicted = oldest;
      lists.evicted = true;
    }
    return issued;
  });
  if (!handle) return fail("nvnCommandBufferEndRecording on {:#x}, which is not recording", buffer);
  // A later submit of a dropped handle fails; this line says why.
  if (evicted)
    host(interp).host_log.push_back(fmt::format(
        "gfx: command handle {:#x} was dropped: more than {} command handles were live, so the oldest goes", *evicted,
        kLiveCommandHandles));
  return *handle;
}

// The handle is the second argument. It leaves both the map and the order queue, so the queue
// counts live handles and a finalized one cannot cause an eviction. An unknown handle, such as one
// already evicted, is ignored.
void finalize_command_handle(HleResult& result, lift::Interpreter& interp) {
  const uint64_t handle = arg_u64(interp, 1);
  with_lists(interp, [&](NvnCommandLists& lists) {
    const auto gone = lists.lists.find(handle);
    if (gone == lists.lists.end()) return;
    release(lists, gone->second);
    lists.lists.erase(gone);
    std::erase(lists.handle_order, handle);
  });
  result = HleResult::Ok{0};
}

// ---- The registrar ------------------------------------------------------------------------------

constexpr std::string_view kGiven = "memory the game has given";
constexpr std::string_view kNoneUsed = "host recording consumes none of it";
constexpr std::string_view kNeverFires = "the callback never fires";

// Calls that manage a buffer, its memory accounting, a recording or a handle, each with a short
// note on what the host does. The free size shares its getter with the given size because the used
// size is reported as 0.
constexpr HleTableRow kCmdRows[] = {
    {"nvnCommandBufferInitialize", buffer_initialize, "a host command list"},
    {"nvnCommandBufferFinalize", buffer_finalize, "forgets the command buffer"},
    {"nvnCommandBufferAddCommandMemory", hle_handler<add_command_memory>, "accounted; commands are stored on the host"},
    {"nvnCommandBufferAddControlMemory", hle_handler<add_control_memory>, "accounted; commands are stored on the host"},
    {"nvnCommandBufferGetCommandMemorySize", hle_handler<get_word<&CommandBufferRecord::command_memory>>, kGiven},
    {"nvnCommandBufferGetControlMemorySize", hle_handler<get_word<&CommandBufferRecord::control_memory>>, kGiven},
    {"nvnCommandBufferGetCommandMemoryUsed", hle_handler<nvn_cmdbuf_fixed_answer>, kNoneUsed},
    {"nvnCommandBufferGetControlMemoryUsed", hle_handler<nvn_cmdbuf_fixed_answer>, kNoneUsed},
    {"nvnCommandBufferGetCommandMemoryFree", hle_handler<get_word<&CommandBufferRecord::command_memory>>,
     "all of it stays free"},
    {"nvnCommandBufferGetControlMemoryFree", hle_handler<get_word<&CommandBufferRecord::control_memory>>,
     "all of it stays free"},
    {"nvnCommandBufferSetMemoryCallback", hle_handler<set_word<&CommandBufferRecord::memory_callback>>,
     "kept; never called, memory never runs out"},
    {"nvnCommandBufferSetMemoryCallbackData", hle_handler<set_word<&CommandBufferRecord::memory_callback_data>>,
     "kept for GetMemoryCallbackData"},
    {"nvnCommandBufferGetMemoryCallback", hle_handler<get_word<&CommandBufferRecord::memory_callback>>,
     "what the game set"},
    {"nvnCommandBufferGetMemoryCallbackData", hle_handler<get_word<&CommandBufferRecord::memory_callback_data>>,
     "what the game set"},
    {"nvnCommandBufferSetCommandMemoryCallbackEnabled", hle_handler<nvn_cmdbuf_fixed_answer>, kNeverFires},
    {"nvnCommandBufferSetControlMemoryCallbackEnabled", hle_handler<nvn_cmdbuf_fixed_answer>, kNeverFires},
    {"nvnCommandBufferSetRecordingMode", hle_handler<nvn_cmdbuf_fixed_answer>, "host recording has one mode"},
    {"nvnCommandBufferBeginRecording", hle_handler<begin_recording>, "starts a host command list"},
    {"nvnCommandBufferEndRecording", hle_handler<end_recording>, "returns a handle to the host command list"},
    {"nvnCommandBufferIsRecording", hle_handler<is_recording>, "whether recording is open"},
    {"nvnDeviceFinalizeCommandHandle", finalize_command_handle, "drops the host command list"},
    {"nvnQueueSubmitCommands", hle_handler<nvn_queue_submit_commands>, "executes memory and texel effects; draws are counted, not rendered"},
};

}  // namespace

Result<uint64_t> nvn_record_command(lift::Interpreter& interp) {
  const std::string_view proc = nvn_proc_name_view(interp);
  const auto& cpu = interp.cpu;
  // Captures first: a bad pointer is reported even when nothing is recording.
  std::vector<Bytes> captures;
  // A capture that fails returns from here, before the budget or the list has been touched.
  for (const auto& rule : capture_rules(nvn_command_name(proc))) captures.push_back(QV_TRY(capture(interp, rule)));
  const uint64_t buffer = cpu.x[0];
  // Priced before the captures are moved into the list, after which their sizes would be gone.
  const uint64_t bytes = command_bytes(captures);
  enum class Outcome { Recorded, NotRecording, OverBudget };
  // Copied out of the shared state for the failure text, which is written after the callback.
  uint64_t budget = 0;
  const Outcome outcome = with_lists(interp, [&](NvnCommandLists& lists) {
    const auto record = lists.buffers.find(buffer);
    if (record == lists.buffers.end() || !record->second.recording) return Outcome::NotRecording;
    budget = lists.budget;
    // Compares with the room left instead of adding, so the sum cannot wrap. With a budget of 100
    // and 70 held, 30 bytes fit and 31 do not; if more is held than the budget, the room is 0.
    if (bytes > lists.budget - std::min(lists.budget, lists.held_bytes)) return Outcome::OverBudget;
    // Charged once the command is sure to be stored. The stored command keeps x1 to x7, the low
    // words of v0 to v3 and, in place of a name, the slot number of the called function: a pc
    // three slots past the table base gives 3.
    lists.held_bytes += bytes;
    // Made in its place in the list: a command is written once.
    record->second.recording->emplace_back(
        std::move(captures), std::array{cpu.x[1], cpu.x[2], cpu.x[3], cpu.x[4], cpu.x[5], cpu.x[6], cpu.x[7]},
        std::array{cpu.v[0][0], cpu.v[1][0], cpu.v[2][0], cpu.v[3][0]},
        static_cast<uint32_t>((cpu.pc - interp.hooks.host_functions.base) / lift::HostFunctionTable::kSlotBytes));
    return Outcome::Recorded;
  });
  if (outcome == Outcome::NotRecording) return fail("{} on command buffer {:#x}, which is not recording", proc, buffer);
  if (outcome == Outcome::OverBudget)
    return fail("{}: recorded commands would hold more than {} bytes of host memory; the game keeps recording without "
                "finalizing its command handles",
                proc, budget);
  return 0;
}

void register_nvn_cmd(HleRegistry& registry) {
  // The listed names below fall under this prefix too, so their own rows have to take precedence:
  // nvnCommandBufferBeginRecording handled by nvn_record_command would fail because nothing is
  // recording yet.
  registry_add_prefix(registry, "nvn:nvnCommandBuffer", hle_handler<nvn_record_command>,
                      "recorded on the host with the memory its arguments point at");
  register_nvn_rows(registry, kCmdRows);
}

}  // namespace qv::boot

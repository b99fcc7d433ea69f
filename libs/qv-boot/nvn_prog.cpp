/*
 * Maps event objects to their value words in guest memory and signals them: the address is looked
 * up inside the family's record, then the word is read and rewritten outside it.
 */
#include "qv-boot/nvn_prog.h"

#include "qv-boot/hle_abi.h"

namespace qv::boot {

std::optional<uint64_t> find_nvn_event(lift::Interpreter& interp, uint64_t event) {
  return with_family_state<NvnProgState>(interp, [&](NvnProgState& state) -> std::optional<uint64_t> {
    const auto found = state.events.find(event);
    if (found == state.events.end()) return std::nullopt;
    return found->second;
  });
}

Result<void> signal_nvn_event(lift::Interpreter& interp, uint64_t event, uint32_t mode, uint32_t value) {
  const auto word = find_nvn_event(interp, event);
  if (!word) return fail("signal of event {:#x}, which was never initialized", event);
  const uint32_t current = QV_TRY(read_guest_word(interp.machine.memory, *word));
  // In mode 1, 0xffffffff plus 3 stores 2.
  return write_guest_u32(interp.machine.memory, *word, mode == 1 ? current + value : value);
}

}  // namespace qv::boot

// nn::os MultiWait and message queues for several guest threads. Multi-waits
// and their holders are host records keyed by the guest addresses of the
// game's objects; a message queue is a ring of u64 messages in a buffer the
// game provides, with its bookkeeping in the game's queue object:
//   +0 u32 tag "QVMQ"   +4 u32 capacity   +8 u32 count   +12 u32 head (oldest slot)
//   +16 u64 guest address of the buffer of capacity u64 slots

#include "qv-boot/os/multiwait.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qv-boot/hle/abi.h"
#include "qv-boot/os/park.h"
#include "qv-boot/os/wait.h"
#include "qv-core/bytes.h"

namespace qv::boot {
namespace {

using lift::Interpreter;

constexpr uint32_t kEventTag = tag_word("QVEV");
constexpr uint32_t kTimerTag = tag_word("QVTM");
constexpr uint32_t kQueueTag = tag_word("QVMQ");

// ---- MultiWait ----------------------------------------------------------------------

struct HolderRecord {
  uint64_t object = 0;  // the event or system event watched; 0 for a record made by SetMultiWaitHolderUserData
  uint64_t user_data = 0;
  std::optional<uint64_t> link;  // the multi-wait it was last linked to
};

struct MultiWaitState {
  std::unordered_map<uint64_t, std::vector<uint64_t>> lists;  // multi-wait: holders in link order
  std::unordered_map<uint64_t, HolderRecord> holders;
};

template <typename Work>
decltype(auto) with_multiwait(Interpreter& interp, Work&& work) {
  return with_family_state<MultiWaitState>(interp, std::forward<Work>(work));
}

// A WaitAny parks on its multi-wait: every change of a list or a holder wakes
// it, and the holder's object no longer needs to.
void wake_linked(Interpreter& interp, uint64_t holder) {
  const auto found = with_multiwait(interp, [&](MultiWaitState& s) {
    const auto record = s.holders.find(holder);
    return record == s.holders.end() ? std::nullopt : std::optional<HolderRecord>(record->second);
  });
  if (!found || !found->link) return;
  forget_wake_also(interp, found->object, *found->link);
  wake_waiters(interp, *found->link);
}

void initialize_multiwait(HleResult& result, Interpreter& interp) {
  with_multiwait(interp, [&](MultiWaitState& s) { s.lists[arg_u64(interp, 0)].clear(); });
  wake_waiters(interp, arg_u64(interp, 0));
  result = HleResult::Ok{0};
}

void finalize_multiwait(HleResult& result, Interpreter& interp) {
  with_multiwait(interp, [&](MultiWaitState& s) { s.lists.erase(arg_u64(interp, 0)); });
  forget_wakes_of(interp, arg_u64(interp, 0));
  wake_waiters(interp, arg_u64(interp, 0));
  result = HleResult::Ok{0};
}

void initialize_holder(HleResult& result, Interpreter& interp) {
  HolderRecord holder;
  holder.object = arg_u64(interp, 1);
  wake_linked(interp, arg_u64(interp, 0));
  with_multiwait(interp, [&](MultiWaitState& s) { s.holders[arg_u64(interp, 0)] = holder; });
  result = HleResult::Ok{0};
}

// The holder's address stays in any list; WaitAny passes over it.
void finalize_holder(HleResult& result, Interpreter& interp) {
  wake_linked(interp, arg_u64(interp, 0));
  with_multiwait(interp, [&](MultiWaitState& s) { s.holders.erase(arg_u64(interp, 0)); });
  result = HleResult::Ok{0};
}

void link_holder(HleResult& result, Interpreter& interp) {
  const uint64_t multiwait = arg_u64(interp, 0), holder = arg_u64(interp, 1);
  const bool known = with_multiwait(interp, [&](MultiWaitState& s) {
    const auto found = s.holders.find(holder);
    if (found == s.holders.end()) return false;
    found->second.link = multiwait;
    s.lists[multiwait].push_back(holder);
    return true;
  });
  wake_waiters(interp, multiwait);
  if (known) result = HleResult::Ok{0};
  else result = HleResult::Err{fmt::format("LinkMultiWaitHolder: holder {:#x} was never initialised", holder)};
}

void unlink_holder(HleResult& result, Interpreter& interp) {
  const uint64_t holder = arg_u64(interp, 0);
  wake_linked(interp, holder);
  with_multiwait(interp, [&](MultiWaitState& s) {
    const auto found = s.holders.find(holder);
    if (found == s.holders.end() || !found->second.link) return;
    const uint64_t multiwait = *std::exchange(found->second.link, std::nullopt);
    if (const auto list = s.lists.find(multiwait); list != s.lists.end()) std::erase(list->second, holder);
  });
  result = HleResult::Ok{0};
}

void set_holder_user_data(HleResult& result, Interpreter& interp) {
  with_multiwait(interp, [&](MultiWaitState& s) { s.holders[arg_u64(interp, 0)].user_data = arg_u64(interp, 1); });
  result = HleResult::Ok{0};
}

void get_holder_user_data(HleResult& result, Interpreter& interp) {
  result = HleResult::Ok{with_multiwait(interp, [&](MultiWaitState& s) {
    const auto found = s.holders.find(arg_u64(interp, 0));
    return found == s.holders.end() ? uint64_t{0} : found->second.user_data;
  })};
}

// The whole search runs again at every poll, so holders linked or unlinked
// meanwhile by other threads are seen. Nothing is consumed.
Result<HleResult> wait_any(Interpreter& interp) {
  const auto kept = with_multiwait(interp, [&](MultiWaitState& s) {
    std::vector<std::pair<uint64_t, uint64_t>> holders;  // holder, object
    if (const auto list = s.lists.find(arg_u64(interp, 0)); list != s.lists.end()) {
      for (const uint64_t holder : list->second) {
        if (const auto record = s.holders.find(holder); record != s.holders.end())
          holders.emplace_back(holder, record->second.object);
      }
    }
    return holders;
  });
  bool armed_timer = false;
  uint64_t first_firing = kNoParkDeadline;
  for (const auto& [holder, object] : kept) {
    const uint32_t tag = QV_TRY(read_guest_word(interp.machine.memory, object));
    if (tag == kEventTag) {
      if (QV_TRY(read_guest_word(interp.machine.memory, object + 4)) != 0) return HleResult::Ok{holder};
    } else if (tag == kTimerTag) {
      if (QV_TRY(fire_timer_event(interp, object))) return HleResult::Ok{holder};
      if (QV_TRY(read_guest_word(interp.machine.memory, object + 12)) != 0) {
        armed_timer = true;
        first_firing = std::min(first_firing, QV_TRY(read_guest_u64(interp.machine.memory, object + 16)));
      }
    }
  }
  // Parked on the multi-wait, which every watched object wakes, until the first armed timer fires.
  const uint64_t multiwait = arg_u64(interp, 0);
  for (const auto& [holder, object] : kept) wake_also(interp, object, multiwait);
  park_on(interp, hle_handler<wait_any>, multiwait, first_firing);
  return HleResult::Block{hle_handler<wait_any>, armed_timer};
}

// ---- Message queues ---------------------------------------------------------------------

struct QueueHeader {
  uint32_t capacity, count, head;
  uint64_t buffer;
};

// A header the handlers never write (no slots, or count or head past the
// capacity) is refused like a missing tag, so no index is taken modulo 0.
Result<QueueHeader> read_queue(const Interpreter& interp, uint64_t queue) {
  const ByteSpan bytes = QV_TRY(guest_read_view(interp.machine.memory, queue, 24));
  const QueueHeader h{load_le<uint32_t>(bytes.data() + 4), load_le<uint32_t>(bytes.data() + 8),
                      load_le<uint32_t>(bytes.data() + 12), load_le<uint64_t>(bytes.data() + 16)};
  if (load_le<uint32_t>(bytes.data()) != kQueueTag || h.capacity == 0 || h.count > h.capacity || h.head >= h.capacity)
    return fail("{:#x} is not an initialised message queue", queue);
  return h;
}

// Count and head, the two words after the capacity, in one write.
Result<void> write_count_head(Interpreter& interp, uint64_t queue, uint32_t count, uint32_t head) {
  std::array<uint8_t, 8> bytes{};
  store_le<uint32_t>(bytes.data(), count);
  store_le<uint32_t>(bytes.data() + 4, head);
  return write_guest_bytes(interp.machine.memory, queue + 8, bytes);
}

uint64_t slot_address(const QueueHeader& h, uint64_t slot) {
  uint64_t address = 0;
  return __builtin_add_overflow(h.buffer, 8 * slot, &address) ? UINT64_MAX : address;
}

Result<uint64_t> initialize_queue(Interpreter& interp) {
  const uint64_t queue = arg_u64(interp, 0), buffer = arg_u64(interp, 1), entries = arg_u64(interp, 2);
  if (buffer == 0 || entries == 0 || entries > UINT32_MAX)
    return fail("message queue {:#x} given buffer {:#x} of {} entries", queue, buffer, entries);
  std::array<uint8_t, 24> header{};
  store_le<uint32_t>(header.data(), kQueueTag);
  store_le<uint32_t>(header.data() + 4, static_cast<uint32_t>(entries));
  store_le<uint64_t>(header.data() + 16, buffer);
  QV_TRY(write_guest_bytes(interp.machine.memory, queue, header));
  wake_waiters(interp, queue);
  return 0;
}

// Each gives whether it could act now; a full or empty queue changes nothing.
Result<bool> send(Interpreter& interp) {
  const uint64_t queue = arg_u64(interp, 0);
  const QueueHeader h = QV_TRY(read_queue(interp, queue));
  if (h.count == h.capacity) return false;
  QV_TRY(write_guest_u64(interp.machine.memory, slot_address(h, (uint64_t{h.head} + h.count) % h.capacity),
                         arg_u64(interp, 1)));
  QV_TRY(write_count_head(interp, queue, h.count + 1, h.head));
  wake_waiters(interp, queue);
  return true;
}

Result<bool> jam(Interpreter& interp) {
  const uint64_t queue = arg_u64(interp, 0);
  const QueueHeader h = QV_TRY(read_queue(interp, queue));
  if (h.count == h.capacity) return false;
  const auto head = static_cast<uint32_t>((uint64_t{h.capacity} + h.head - 1) % h.capacity);
  QV_TRY(write_guest_u64(interp.machine.memory, slot_address(h, head), arg_u64(interp, 1)));
  QV_TRY(write_count_head(interp, queue, h.count + 1, head));
  wake_waiters(interp, queue);
  return true;
}

Result<bool> receive(Interpreter& interp) {
  const uint64_t queue = arg_u64(interp, 1);
  const QueueHeader h = QV_TRY(read_queue(interp, queue));
  if (h.count == 0) return false;
  const uint64_t message = QV_TRY(read_guest_u64(interp.machine.memory, slot_address(h, h.head)));
  QV_TRY(write_guest_u64(interp.machine.memory, arg_u64(interp, 0), message));
  QV_TRY(write_count_head(interp, queue, h.count - 1, static_cast<uint32_t>((uint64_t{h.head} + 1) % h.capacity)));
  wake_waiters(interp, queue);
  return true;
}

// Blocking form: 0 once done, else the handler waits as its own predicate,
// parked on the queue in argument `QueueArg`.
template <Result<bool> (*Act)(Interpreter&), int QueueArg>
void blocking(HleResult& result, Interpreter& interp) {
  auto done = Act(interp);
  if (!done) {
    result = hle_error(done.error());
  } else if (*done) {
    result = HleResult::Ok{0};
  } else {
    park_on(interp, blocking<Act, QueueArg>, arg_u64(interp, QueueArg));
    result = HleResult::Block{blocking<Act, QueueArg>, false};
  }
}

template <Result<bool> (*Act)(Interpreter&)>
Result<uint64_t> attempt(Interpreter& interp) {
  return QV_TRY(Act(interp)) ? 1 : 0;
}

constexpr HleTableRow kRows[] = {
    {"_ZN2nn2os19InitializeMultiWaitEPNS0_13MultiWaitTypeE", initialize_multiwait, "holders are kept on the host"},
    {"_ZN2nn2os17FinalizeMultiWaitEPNS0_13MultiWaitTypeE", finalize_multiwait, "forgets its links"},
    {"_ZN2nn2os25InitializeMultiWaitHolderEPNS0_19MultiWaitHolderTypeEPNS0_9EventTypeE", initialize_holder,
     "a holder for an event"},
    {"_ZN2nn2os25InitializeMultiWaitHolderEPNS0_19MultiWaitHolderTypeEPNS0_15SystemEventTypeE", initialize_holder,
     "a holder for a system event"},
    {"_ZN2nn2os23FinalizeMultiWaitHolderEPNS0_19MultiWaitHolderTypeE", finalize_holder, "forgets the holder"},
    {"_ZN2nn2os19LinkMultiWaitHolderEPNS0_13MultiWaitTypeEPNS0_19MultiWaitHolderTypeE", link_holder,
     "links in order"},
    {"_ZN2nn2os21UnlinkMultiWaitHolderEPNS0_19MultiWaitHolderTypeE", unlink_holder, "unlinks"},
    {"_ZN2nn2os26SetMultiWaitHolderUserDataEPNS0_19MultiWaitHolderTypeEm", set_holder_user_data, "kept on the host"},
    {"_ZN2nn2os26GetMultiWaitHolderUserDataEPKNS0_19MultiWaitHolderTypeE", get_holder_user_data, "what was set"},
    {"_ZN2nn2os7WaitAnyEPNS0_13MultiWaitTypeE", hle_handler<wait_any>,
     "the first signalled holder in link order; signals are not consumed"},
    {"_ZN2nn2os22InitializeMessageQueueEPNS0_16MessageQueueTypeEPmm", hle_handler<initialize_queue>,
     "a ring in the game's buffer"},
    {"_ZN2nn2os20FinalizeMessageQueueEPNS0_16MessageQueueTypeE", zero_u32_at_x0_and_wake, "clears the tag"},
    {"_ZN2nn2os16SendMessageQueueEPNS0_16MessageQueueTypeEm", blocking<send, 0>, "blocks while the queue is full"},
    {"_ZN2nn2os19ReceiveMessageQueueEPmPNS0_16MessageQueueTypeE", blocking<receive, 1>, "blocks while the queue is empty"},
    {"_ZN2nn2os27InitializeLightMessageQueueEPNS0_21LightMessageQueueTypeEPmm", hle_handler<initialize_queue>,
     "a ring in the game's buffer"},
    {"_ZN2nn2os25FinalizeLightMessageQueueEPNS0_21LightMessageQueueTypeE", zero_u32_at_x0_and_wake, "clears the tag"},
    {"_ZN2nn2os21SendLightMessageQueueEPNS0_21LightMessageQueueTypeEm", blocking<send, 0>,
     "blocks while the queue is full"},
    {"_ZN2nn2os24ReceiveLightMessageQueueEPmPNS0_21LightMessageQueueTypeE", blocking<receive, 1>,
     "blocks while the queue is empty"},
    {"_ZN2nn2os22TryReceiveMessageQueueEPmPNS0_16MessageQueueTypeE", hle_handler<attempt<receive>>,
     "false when empty"},
    {"_ZN2nn2os19TrySendMessageQueueEPNS0_16MessageQueueTypeEm", hle_handler<attempt<send>>, "false when full"},
    {"_ZN2nn2os15JamMessageQueueEPNS0_16MessageQueueTypeEm", blocking<jam, 0>, "pushes at the front, blocking while full"},
};

}  // namespace

std::span<const HleTableRow> os_multiwait_rows() { return kRows; }

}  // namespace qv::boot

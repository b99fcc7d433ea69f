/*
 * Carries out guest supervisor calls for sleeping, locking, condition waits, thread identity,
 * debug text and stopping the run. A call that must wait returns a Block naming a handler, and
 * that handler decides again at each later poll whether the thread may go on. Sleep deadlines and
 * condition waiters live in family state, keyed by thread object or guest address, while lock
 * ownership stays in the guest's own word. A condition wait frees the lock word, queues a record,
 * polls it, and once signalled goes over to taking the word back.
 */
#include "qv-boot/os/kernel.h"

#include <algorithm>

#include <fmt/format.h>

#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"
#include "qv-boot/os/guest_clock.h"
#include "qv-boot/os/park.h"
#include "qv-boot/os/sched.h"
#include "qv-boot/os/threads.h"
#include "qv-core/utf8.h"

namespace qv::boot {
namespace kernel {
namespace {

using lift::Interpreter;

// system_tick never reaches this value, since tick_after stays below 2^59, so comparing the clock
// with it needs no special case.
constexpr uint64_t kNoDeadline = UINT64_MAX;

// `span_ns` from now on the guest clock; a span past the end of time never ends.
uint64_t deadline_after(uint64_t span_ns) {
  // 1,000,000 ns becomes 19,200 ticks. The conversion rounds down, so a span under 53 ns adds no
  // tick and is due at once.
  uint64_t deadline = 0;
  return __builtin_add_overflow(system_tick(), ns_to_ticks(span_ns), &deadline) ? kNoDeadline : deadline;
}

// The handle at +0x110 of the calling thread's thread-local region.
std::optional<uint32_t> calling_thread_handle(const Interpreter& interp) {
  const uint64_t region = interp.cpu.tpidrro;
  // Keeps the sum from wrapping round to a low guest address; the caller sees the same empty
  // result as for a word that cannot be read.
  if (region > UINT64_MAX - kThreadNumberOffset) return std::nullopt;
  auto handle = read_guest_word(interp.machine.memory, region + kThreadNumberOffset);
  return handle ? std::optional<uint32_t>(*handle) : std::nullopt;
}

// ---- svc 0xb ------------------------------------------------------------------------

Result<HleResult> sleep_poll(Interpreter& interp) {
  // Works from the deadline svc_sleep_thread stored for this thread, not from registers. A thread
  // with no entry is treated as awake.
  const uint64_t thread = host(interp).current_thread;
  uint64_t deadline = kNoDeadline;
  const bool asleep = with_family_state<KernelSleeps>(interp, [&](KernelSleeps& sleeps) {
    auto found = sleeps.deadlines.find(thread);
    if (found == sleeps.deadlines.end()) return false;
    deadline = found->second;
    if (system_tick() < found->second) return true;
    // Dropping the entry once it is due keeps the map to threads still asleep.
    sleeps.deadlines.erase(found);
    return false;
  });
  if (asleep) {
    park_until(interp, hle_handler<sleep_poll>, deadline);
    return HleResult::Block{hle_handler<sleep_poll>, true};
  }
  return HleResult::Ok{0};
}

// ---- svc 0x1a, 0x1c, 0x1d: lock words and condition keys -------------------------------

Result<HleResult> lock(Interpreter& interp) {
  // x1 is the address of the lock word and x2 the caller's handle; x0 serves only the log line
  // below. The word is read afresh at each poll, so the thread gets the lock at the first poll
  // that finds no owner.
  const uint64_t word_at = arg_u64(interp, 1);
  const uint32_t caller = arg_u32(interp, 2);
  const uint32_t word = QV_TRY(read_guest_word(interp.machine.memory, word_at));
  const uint32_t owner = word & kLockOwnerMask;
  if (owner == 0) {
    // With the waiters flag set, a free word is 0x40000000, and or-ing in the handle takes the
    // lock without losing that bit.
    QV_TRY(write_guest_u32(interp.machine.memory, word_at, caller | word));  // keeps the waiters flag
    return HleResult::Ok{0};
  }
  if (owner == caller) return HleResult::Ok{0};
  if (arg_u64(interp, 0) != 0) {
    host(interp).host_log.push_back(fmt::format("kernel: lock {:#x} held by {:#x} (word {:#x}); thread {:#x} waits",
                                               word_at, arg_u32(interp, 0), word, caller));
    interp.cpu.x[0] = 0;  // x0 is the call's result, so the next poll logs nothing
  }
  return HleResult::Block{hle_handler<lock>, false};
}

// After a signal: the lock word at x0 back to the waiter (handle w2).
Result<HleResult> retake_lock(Interpreter& interp) {
  // x0 and x2 still hold what the guest passed to svc 0x1c. By now the waiter's record is gone, so
  // the Block names this handler; going back to condition_poll would end in kLost. No deadline
  // applies here: a signalled thread waits for the lock as long as it takes.
  const uint64_t word_at = arg_u64(interp, 0);
  const uint32_t caller = arg_u32(interp, 2);
  const uint32_t owner = QV_TRY(read_guest_word(interp.machine.memory, word_at)) & kLockOwnerMask;
  if (owner != 0 && owner != caller) return HleResult::Block{hle_handler<retake_lock>, false};
  QV_TRY(write_guest_u32(interp.machine.memory, word_at, caller));
  return HleResult::Ok{0};
}

// The two waiting values leave the record in place, kSignalled and kTimedOut mean it has just been
// removed, and kLost means there was none.
enum class Wake { kWaiting, kWaitingTimed, kSignalled, kTimedOut, kLost };

Result<HleResult> condition_poll(Interpreter& interp) {
  const uint64_t key = arg_u64(interp, 1);
  const uint64_t thread = host(interp).current_thread;
  uint64_t deadline = kNoDeadline;
  const Wake wake = with_family_state<ConditionKeys>(interp, [&](ConditionKeys& keys) {
    auto list = keys.waiters.find(key);
    if (list == keys.waiters.end()) return Wake::kLost;
    auto& waiters = list->second;
    auto me = std::ranges::find(waiters, thread, &ConditionWaiter::thread);
    if (me == waiters.end()) return Wake::kLost;
    Wake wake;
    // Copied out because the park after the lambda needs it, and the erase below makes `me`
    // invalid.
    deadline = me->deadline;
    // The signal is tested before the clock, so a waiter signalled in time still succeeds when its
    // poll comes after the deadline. condition_signal skips expired waiters, so the two agree on
    // who was woken.
    if (me->signalled) wake = Wake::kSignalled;
    else if (system_tick() >= me->deadline) wake = Wake::kTimedOut;
    else return me->deadline == kNoDeadline ? Wake::kWaiting : Wake::kWaitingTimed;
    waiters.erase(me);
    // Removing the empty list keeps the map from growing with every address ever used as a key.
    if (waiters.empty()) keys.waiters.erase(list);
    return wake;
  });
  switch (wake) {
    case Wake::kWaiting:
    case Wake::kWaitingTimed:
      // Until svc 0x1d signals the key or the deadline passes.
      park_on(interp, hle_handler<condition_poll>, key, deadline);
      return HleResult::Block{hle_handler<condition_poll>, wake == Wake::kWaitingTimed};
    case Wake::kTimedOut: return HleResult::Ok{kTimedOut};  // the lock stays released
    case Wake::kSignalled: return retake_lock(interp);
    case Wake::kLost: break;
  }
  return fail("thread {:#x} waits on condition key {:#x}, which has no record of it", thread, key);
}

Result<HleResult> condition_wait(Interpreter& interp) {
  const uint64_t word_at = arg_u64(interp, 0), key = arg_u64(interp, 1);
  const auto timeout = static_cast<int64_t>(arg_u64(interp, 3));
  // Read before the record is queued, so a bad lock address fails the call and leaves no waiter
  // behind.
  const uint32_t owner = QV_TRY(read_guest_word(interp.machine.memory, word_at)) & kLockOwnerMask;
  // When the handle cannot be read, the word is written only if it has no owner.
  const std::optional<uint32_t> handle = calling_thread_handle(interp);
  // A lock another thread holds is left alone.
  if (handle ? owner == *handle : owner == 0) QV_TRY(write_guest_u32(interp.machine.memory, word_at, 0));
  // 0 ends at the first poll unsignalled, which is the kernel's answer to a zero time-out.
  const uint64_t deadline = timeout < 0 ? kNoDeadline : deadline_after(static_cast<uint64_t>(timeout));
  with_family_state<ConditionKeys>(interp, [&](ConditionKeys& keys) {
    // Appending keeps the list oldest first, the order condition_signal relies on. The record must
    // exist before condition_poll runs, or that would report it lost.
    keys.waiters[key].push_back({host(interp).current_thread, deadline, false});
  });
  return condition_poll(interp);
}

Result<uint64_t> condition_signal(Interpreter& interp) {
  const uint64_t key = arg_u64(interp, 0);
  const int32_t count = arg_i32(interp, 1);
  with_family_state<ConditionKeys>(interp, [&](ConditionKeys& keys) {
    auto list = keys.waiters.find(key);
    if (list == keys.waiters.end()) return;
    // A negative count wakes all. With a count of 1 and waiters A already signalled, B expired and
    // C waiting, A and B use up nothing and C is woken.
    uint64_t left = count < 0 ? UINT64_MAX : static_cast<uint32_t>(count) & 0x7FFFFFFF;
    const uint64_t now = system_tick();
    // Oldest first; a waiter whose time ran out is passed over, as the kernel
    // has already taken it off the key.
    for (ConditionWaiter& waiter : list->second) {
      if (left == 0) break;
      if (waiter.signalled || now >= waiter.deadline) continue;
      // Only marks the record; the waiter's own poll removes it and takes the lock back.
      waiter.signalled = true;
      --left;
    }
  });
  // Comes after the marking, so a thread polled because of it finds its signal.
  wake_waiters(interp, key);
  return 0;
}

// ---- svc 0x25, 0x26, 0x27 ---------------------------------------------------------------

Result<uint64_t> debug_output(Interpreter& interp) {
  const uint64_t length = std::min(arg_u64(interp, 1), kDebugOutputBytes);
  auto bytes = guest_read_view(interp.machine.memory, arg_u64(interp, 0), length);
  if (!bytes) return 0;  // text outside guest memory is dropped
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto& log = host(interp).host_log;
  log.push_back(debug_output_line(text));
  if (log.full())
    return fail("the guest's debug output used up the host log's budget of {} bytes", HostLog::kBudgetBytes);
  return 0;
}

// The code point of one well-formed UTF-8 sequence.
char32_t code_point(std::string_view sequence) {
  // Expects one to four bytes that form a valid sequence. E2 82 AC gives 0x2000 | 0x80 | 0x2C,
  // which is U+20AC.
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(sequence[i]); };
  switch (sequence.size()) {
    case 1: return byte(0);
    case 2: return (byte(0) & 0x1Fu) << 6 | (byte(1) & 0x3Fu);
    case 3: return (byte(0) & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
    default: return (byte(0) & 0x07u) << 18 | (byte(1) & 0x3Fu) << 12 | (byte(2) & 0x3Fu) << 6 | (byte(3) & 0x3Fu);
  }
}

void append_escaped(std::string& line, std::string_view sequence) {
  const char32_t cp = code_point(sequence);
  switch (cp) {
    case '\n': line += "\\n"; return;
    case '\r': line += "\\r"; return;
    case '\t': line += "\\t"; return;
    default: break;
  }
  if (cp < 0x20 || cp == 0x7F) line += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
  else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029)  // C1 controls and line separators
    line += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
  else line += sequence;
}

}  // namespace

std::string log_line_text(std::string_view bytes) {
  // Decoding first means that code_point only meets well-formed sequences.
  const std::string text = utf8_lossy(bytes);
  std::string line;
  for (size_t i = 0; i < text.size();) {
    // The minimum of 1 guarantees progress even if the length comes back as 0.
    const size_t n = std::max<size_t>(1, utf8_sequence_length(std::string_view(text).substr(i)));
    append_escaped(line, std::string_view(text).substr(i, n));
    i += n;
  }
  return line;
}

std::string debug_output_line(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  // trim_whitespace trims both ends; only the end of the text goes.
  const std::string_view trimmed = trim_whitespace(text);
  // Takes the offset of the trimmed end within `text`, so leading blanks stay: for two spaces,
  // "hi" and a newline it is 2 + 2 = 4, which drops only the newline. An empty result is handled
  // apart, as its pointer need not lie at a useful place.
  const size_t kept = trimmed.empty() ? 0 : static_cast<size_t>(trimmed.data() + trimmed.size() - text.data());
  return "debug: " + log_line_text(std::string_view(text).substr(0, kept));
}

void svc_sleep_thread(HleResult& result, Interpreter& interp) {
  const auto span = static_cast<int64_t>(arg_u64(interp, 0));
  if (span <= 0) {
    result = HleResult::Block{hle_return_zero, false};  // a yield: the others run once
    return;
  }
  // Fixed at the call, so time spent before the first poll counts towards the sleep.
  const uint64_t deadline = deadline_after(static_cast<uint64_t>(span));
  with_family_state<KernelSleeps>(interp, [&](KernelSleeps& sleeps) {
    sleeps.deadlines[host(interp).current_thread] = deadline;
  });
  result = HleResult::Block{hle_handler<sleep_poll>, true};
}

void svc_thread_id(HleResult& result, Interpreter& interp) {
  const uint32_t handle = arg_u32(interp, 1);
  // The id goes back in x1, beside the result code in x0. The pseudo-handle is resolved through
  // the thread-local region, giving 0 if that cannot be read; another handle comes back unchanged.
  interp.cpu.x[1] = handle == kCurrentThreadHandle ? calling_thread_handle(interp).value_or(0) : handle;
  result = HleResult::Ok{0};
}

void svc_break(HleResult& result, Interpreter& interp) {
  // An Err carries no result code for the guest to continue with; the three numbers are its x0 to
  // x2.
  result = HleResult::Err{fmt::format("the guest called svcBreak (reason {:#x}, {:#x}, {:#x})", arg_u64(interp, 0),
                                      arg_u64(interp, 1), arg_u64(interp, 2))};
}

}  // namespace kernel

namespace {

// svc 0xb sleeps a positive span and yields otherwise, as SleepThread does.
constexpr HleTableRow kSvcRows[] = {
    {"svc:0xb", kernel::svc_sleep_thread, "yields to the other guest threads"},
    {"svc:0x1a", hle_handler<kernel::lock>, "waits until the lock word is free, then takes it"},
    {"svc:0x1b", hle_zero_u32_at_x0, "frees the lock word"},
    {"svc:0x1c", hle_handler<kernel::condition_wait>, "condition wait on a guest address"},
    {"svc:0x1d", hle_handler<kernel::condition_signal>, "condition signal on a guest address"},
    {"svc:0x1e", os_threads::get_system_tick, "the host clock at 19.2 MHz"},
    {"svc:0x25", kernel::svc_thread_id, "the thread's handle serves as its id"},
    {"svc:0x26", kernel::svc_break, "stops the run with the guest's reason"},
    {"svc:0x27", hle_handler<kernel::debug_output>, "kept in the host log"},
};

}  // namespace

void register_svc(HleRegistry& registry) { registry_add_rows(registry, kSvcRows); }

}  // namespace qv::boot

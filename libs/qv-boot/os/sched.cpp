#include "qv-boot/hle/host_state.h"
#include "qv-boot/os/sched.h"
#include "qv-boot/os/park.h"

#include <algorithm>
#include <array>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "qv-boot/hle/abi.h"
#include "qv-boot/os/guest_clock.h"
#include "qv-core/bytes.h"

namespace qv::boot {
namespace {

// Idle passes of one switch_thread call that sleep briefly before the sleep lengthens.
constexpr unsigned kShortIdlePasses = 63;
constexpr std::chrono::microseconds kShortIdleSleep{100};
constexpr std::chrono::microseconds kLongIdleSleep{1000};
constexpr int kMaxFrameSteps = 10;

ThreadContext save_context(const lift::Interpreter& interp) { return {interp.cpu, host(interp).thread_locals}; }

// Puts a thread's context into the interpreter as the running (or polled) thread.
void load_context(lift::Interpreter& interp, const GuestThread& thread) {
  interp.cpu = thread.context.cpu;
  host(interp).thread_locals = thread.context.thread_locals;
  interp.execution.exclusive_valid = false;
  host(interp).current_thread = thread.thread_object;
}

void switch_to(Scheduler& s, lift::Interpreter& interp, size_t index) {
  if (index != s.current) ++s.switches;
  s.current = index;
  GuestThread& thread = s.threads[index];
  load_context(interp, thread);
  thread.state = ThreadState::Ready{};
  s.steps_at_switch = interp.execution.steps;
}

void sleep_idle(Scheduler& s, std::chrono::microseconds span) {
  if (s.idle_sleep) s.idle_sleep(span);
  else std::this_thread::sleep_for(span);
}

std::string_view state_text(const Scheduler& s, size_t index, std::string& buffer) {
  // The current thread shows its wait too: after a deadlock it is one of the waiters.
  const GuestThread& t = s.threads[index];
  if (const WaitRecord* wait = t.state.wait()) {
    buffer = fmt::format("waiting in {}{}", wait->label, wait->timed ? " (timed)" : "");
    return buffer;
  }
  if (t.state.is<ThreadState::Exited>()) return "exited";
  return index == s.current ? "running" : "ready";
}

// ---- Parked waits ---------------------------------------------------------------------

void erase_entry(std::multimap<uint64_t, size_t>& entries, uint64_t key, size_t index) {
  const auto [first, last] = entries.equal_range(key);
  for (auto it = first; it != last; ++it) {
    if (it->second == index) {
      entries.erase(it);
      return;
    }
  }
}

void register_park(Scheduler& s, HostState& h, size_t index, const ThreadPark& park) {
  if (park.on_object) h.parked_threads.emplace(park.object, index);
  if (park.deadline != kNoParkDeadline) s.parked_by_deadline.emplace(park.deadline, index);
  ++s.parked;
  if (park.timed) ++s.parked_timed;
}

// The request the wait's handler left, when it belongs to the Block carrying `wake`.
std::optional<ThreadPark> take_park_request(HostState& h, HleHandler wake, bool timed) {
  const ParkRequest request = std::exchange(h.park_request, ParkRequest{});
  if (request.wake == nullptr || request.wake != wake) return std::nullopt;
  // A timed wait parks only with the deadline its handler compares with, and
  // a wait parks only on something that can end it.
  if (timed ? request.deadline == kNoParkDeadline : !request.on_object && request.deadline == kNoParkDeadline)
    return std::nullopt;
  return ThreadPark{request.on_object, request.object, request.deadline, timed};
}

void park_thread(Scheduler& s, HostState& h, size_t index, const ThreadPark& park) {
  s.threads[index].park = park;
  s.rotation.erase(index);
  register_park(s, h, index, park);
}

// Back into the rotation; its entry in parked_threads is gone already when `by_object`.
void unpark_thread(Scheduler& s, HostState& h, size_t index, bool by_object) {
  GuestThread& t = s.threads[index];
  if (!t.park) return;
  if (t.park->on_object && !by_object) erase_entry(h.parked_threads, t.park->object, index);
  if (t.park->deadline != kNoParkDeadline) erase_entry(s.parked_by_deadline, t.park->deadline, index);
  --s.parked;
  if (t.park->timed) --s.parked_timed;
  t.park.reset();
  s.rotation.insert(index);
}

// Threads whose object changed or whose deadline has passed go back into the
// rotation; whether any did.
bool unpark_woken(Scheduler& s, HostState& h) {
  bool any = false;
  if (!h.unparked_threads.empty()) {
    for (const size_t index : h.unparked_threads) {
      if (index < s.threads.size() && s.threads[index].park) {
        unpark_thread(s, h, index, true);
        any = true;
      }
    }
    h.unparked_threads.clear();
  }
  if (!s.parked_by_deadline.empty()) {
    const uint64_t now = system_tick();
    while (!s.parked_by_deadline.empty() && s.parked_by_deadline.begin()->first <= now) {
      unpark_thread(s, h, s.parked_by_deadline.begin()->second, false);
      any = true;
    }
  }
  return any;
}

// Threads appended to `threads` since the last look join the rotation.
void track_new_threads(Scheduler& s) {
  for (size_t i = s.tracked; i < s.threads.size(); ++i) {
    if (s.threads[i].state.is<ThreadState::Exited>()) ++s.exited;
    else if (!s.threads[i].park) s.rotation.insert(i);
  }
  s.tracked = s.threads.size();
}

// After `threads` was compacted: the rotation and the parked entries by the new indices.
void rebuild_rotation(Scheduler& s, HostState& h) {
  s.rotation.clear();
  s.parked_by_deadline.clear();
  h.parked_threads.clear();
  s.parked = s.parked_timed = 0;
  s.exited = 0;
  for (size_t i = 0; i < s.threads.size(); ++i) {
    const GuestThread& t = s.threads[i];
    if (t.state.is<ThreadState::Exited>()) ++s.exited;
    if (t.park) register_park(s, h, i, *t.park);
    else if (!t.state.is<ThreadState::Exited>()) s.rotation.insert(i);
  }
  s.tracked = s.threads.size();
}

}  // namespace

// ---- The handlers' side of parking ---------------------------------------------------------

void park_on(lift::Interpreter& interp, HleHandler wake, uint64_t object, uint64_t deadline) {
  host(interp).park_request = ParkRequest{wake, true, object, deadline};
}

void park_until(lift::Interpreter& interp, HleHandler wake, uint64_t deadline) {
  host(interp).park_request = ParkRequest{wake, false, 0, deadline};
}

namespace {
void wake_parked(HostState& h, uint64_t key) {
  const auto [first, last] = h.parked_threads.equal_range(key);
  if (first == last) return;
  for (auto it = first; it != last; ++it) h.unparked_threads.push_back(it->second);
  h.parked_threads.erase(first, last);
}
}  // namespace

void wake_waiters(lift::Interpreter& interp, uint64_t object) {
  HostState& h = host(interp);
  if (h.parked_threads.empty()) return;
  wake_parked(h, object);
  for (auto it = h.wakes_also.lower_bound({object, 0}); it != h.wakes_also.end() && it->first == object; ++it)
    wake_parked(h, it->second);
}

void wake_also(lift::Interpreter& interp, uint64_t object, uint64_t waiter) {
  host(interp).wakes_also.emplace(object, waiter);
}

void forget_wake_also(lift::Interpreter& interp, uint64_t object, uint64_t waiter) {
  host(interp).wakes_also.erase({object, waiter});
}

void forget_wakes_of(lift::Interpreter& interp, uint64_t waiter) {
  std::erase_if(host(interp).wakes_also, [&](const auto& link) { return link.second == waiter; });
}

void zero_u32_at_x0_and_wake(HleResult& result, lift::Interpreter& interp) {
  hle_zero_u32_at_x0(result, interp);
  wake_waiters(interp, interp.cpu.x[0]);
}

// ---- IndexSet ---------------------------------------------------------------------------

void IndexSet::insert(size_t i) {
  const size_t w = i / 64;
  if (w >= words_.size()) {
    words_.resize(w + 1);
    summary_.resize(w / 64 + 1);
  }
  words_[w] |= uint64_t{1} << (i % 64);
  summary_[w / 64] |= uint64_t{1} << (w % 64);
}

void IndexSet::erase(size_t i) {
  const size_t w = i / 64;
  if (w >= words_.size()) return;
  words_[w] &= ~(uint64_t{1} << (i % 64));
  if (words_[w] == 0) summary_[w / 64] &= ~(uint64_t{1} << (w % 64));
}

void IndexSet::clear() {
  words_.clear();
  summary_.clear();
}

size_t IndexSet::next(size_t i) const {
  size_t w = i / 64;
  if (w >= words_.size()) return npos;
  if (const uint64_t bits = words_[w] & (~uint64_t{0} << (i % 64)); bits != 0)
    return w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
  // The next non-empty word, by the summary.
  ++w;
  for (size_t sw = w / 64; sw < summary_.size(); ++sw) {
    const uint64_t bits = summary_[sw] & (sw == w / 64 ? ~uint64_t{0} << (w % 64) : ~uint64_t{0});
    if (bits == 0) continue;
    const size_t word = sw * 64 + static_cast<size_t>(__builtin_ctzll(bits));
    return word * 64 + static_cast<size_t>(__builtin_ctzll(words_[word]));
  }
  return npos;
}

Result<Scheduler> Scheduler::create(lift::Interpreter& interp, uint64_t main_thread_object) {
  const uint64_t region = QV_TRY(alloc_thread_local_region(interp, kMainThreadNumber, main_thread_object));
  interp.cpu.tpidrro = region;
  host(interp).current_thread = main_thread_object;
  Scheduler s;
  s.threads.push_back(GuestThread{ThreadState::Ready{}, main_thread_object, save_context(interp)});
  s.steps_at_switch = interp.execution.steps;
  track_new_threads(s);
  return s;
}

Result<uint64_t> alloc_thread_local_region(lift::Interpreter& interp, uint32_t number, uint64_t thread_object) {
  const uint64_t region = QV_TRY(interp.machine.arena.alloc(kThreadLocalBytes, kThreadLocalBytes));
  std::array<uint8_t, kThreadLocalBytes> bytes{};
  store_le<uint32_t>(bytes.data() + kThreadNumberOffset, number);
  store_le<uint64_t>(bytes.data() + kThreadObjectOffset, thread_object);
  QV_TRY(lift::write_guest_bytes(interp.machine.memory, region, bytes));
  return region;
}

namespace {

void drop_forgotten_threads(Scheduler& s, lift::Interpreter& interp) {
  auto& forgotten = host(interp).forgotten_threads;
  if (forgotten.empty()) return;
  // Only an exited entry goes: a destroyed thread either exited or never ran.
  // One pass over the rotation for all of them, not one per destroyed thread.
  std::unordered_set<uint64_t> gone;
  for (const uint64_t object : forgotten) {
    if (s.retired.erase(object)) s.known.erase(object);
    else gone.insert(object);
  }
  forgotten.clear();
  if (gone.empty()) return;
  unpark_woken(s, host(interp));  // by the indices before they move
  size_t kept = 0;
  const uint64_t running = s.threads[s.current].thread_object;
  for (size_t i = 0; i < s.threads.size(); ++i) {
    GuestThread& t = s.threads[i];
    if (i != s.current && t.state.is<ThreadState::Exited>() && gone.erase(t.thread_object)) {
      s.known.erase(t.thread_object);
      if (s.exits_in_rotation > 0) --s.exits_in_rotation;
      continue;
    }
    if (kept != i) s.threads[kept] = std::move(t);
    ++kept;
  }
  s.threads.resize(kept);
  for (size_t i = 0; i < s.threads.size(); ++i)
    if (s.threads[i].thread_object == running) s.current = i;
  rebuild_rotation(s, host(interp));
}

// The known objects, rebuilt when a thread was added or removed around them.
void refresh_known(Scheduler& s) {
  if (s.known.size() == s.threads.size() + s.retired.size()) return;
  s.known.clear();
  s.known.reserve(s.threads.size() + s.retired.size());
  for (const auto& t : s.threads) s.known.insert(t.thread_object);
  for (const auto& [object, t] : s.retired) s.known.insert(object);
}

// Moves every exited thread but the current out of the rotation, in one pass.
void retire_exited(Scheduler& s, HostState& h) {
  unpark_woken(s, h);  // by the indices before they move
  size_t kept = 0;
  size_t current = s.current;
  for (size_t i = 0; i < s.threads.size(); ++i) {
    GuestThread& t = s.threads[i];
    if (i != s.current && t.state.is<ThreadState::Exited>()) {
      s.retired.insert_or_assign(t.thread_object, std::move(t));
      continue;
    }
    if (i == s.current) current = kept;
    if (kept != i) s.threads[kept] = std::move(t);
    ++kept;
  }
  s.threads.resize(kept);
  s.current = current;
  s.exits_in_rotation = 0;
  rebuild_rotation(s, h);
}

}  // namespace

Result<void> adopt_started_threads(Scheduler& s, lift::Interpreter& interp) {
  drop_forgotten_threads(s, interp);
  // The known objects are kept between calls: a flood of thread starts would
  // otherwise rebuild them at every start.
  refresh_known(s);
  auto adopt = [&](uint64_t object, const GuestThreadRecord& record) -> Result<void> {
    if (!record.started || record.exited || s.known.contains(object)) return {};
    const uint32_t number = kMainThreadNumber + static_cast<uint32_t>(s.next_number % 65536);
    // Never run a thread with a zero thread pointer: its TLS accesses would hit guest address 0.
    auto region = alloc_thread_local_region(interp, number, object);
    if (!region) return fail("could not create the thread-local region of thread {:#x}: {}", object, region.error().text());
    GuestThread thread{ThreadState::Ready{}, object, {}};
    thread.context.cpu.x[0] = record.argument;
    thread.context.cpu.x[30] = kThreadExitAddress;
    thread.context.cpu.sp = record.stack_top;
    thread.context.cpu.pc = record.entry;
    thread.context.cpu.tpidrro = *region;
    s.threads.push_back(std::move(thread));
    s.known.insert(object);
    ++s.next_number;
    return {};
  };
  const auto& registry = host(interp).thread_registry;
  auto& started = host(interp).started_threads;
  if (started.empty()) {
    // Records written without saying so (a stand-in start handler) are found by a walk.
    for (const auto& [object, record] : registry) QV_TRY(adopt(object, record));
    track_new_threads(s);
    return {};
  }
  // The threads the handlers said they started, in thread object order: a
  // flood of starts costs each start its own thread, not a walk of all of them.
  std::vector<uint64_t> objects;
  objects.swap(started);
  std::sort(objects.begin(), objects.end());
  objects.erase(std::unique(objects.begin(), objects.end()), objects.end());
  for (const uint64_t object : objects)
    if (const auto record = registry.find(object); record != registry.end()) QV_TRY(adopt(object, record->second));
  track_new_threads(s);
  return {};
}

SwitchOutcome switch_thread(Scheduler& s, lift::Interpreter& interp, ThreadState new_state) {
  HostState& h = host(interp);
  const bool exiting = new_state.is<ThreadState::Exited>();
  track_new_threads(s);
  GuestThread& leaving = s.threads[s.current];
  leaving.context = save_context(interp);
  std::optional<ThreadPark> park;
  if (const WaitRecord* wait = new_state.wait()) park = take_park_request(h, wait->wake, wait->timed);
  else h.park_request = ParkRequest{};
  if (exiting != leaving.state.is<ThreadState::Exited>()) exiting ? ++s.exited : --s.exited;
  leaving.state = std::move(new_state);
  if (park) park_thread(s, h, s.current, *park);
  if (exiting) {
    wake_waiters(interp, leaving.thread_object);  // its joiners
    if (++s.exits_in_rotation > kRetireAfterExits) retire_exited(s, h);
  }

  // One pass visits the rotation after the current thread, then from the
  // first up to the current one itself: creation order, round-robin.
  bool looked_again = false;
  for (unsigned idle_passes = 0;;) {
    unpark_woken(s, h);
    bool waiting = false;
    bool timed = false;
    bool woke_behind = false;  // a poll woke a thread, perhaps after its turn
    const size_t start = s.current;
    size_t from = start + 1;
    bool wrapped = false;
    for (;;) {
      const size_t i = s.rotation.next(from);
      if (!wrapped && i == IndexSet::npos) {
        wrapped = true;
        from = 0;
        continue;
      }
      if (wrapped && (i == IndexSet::npos || i > start)) break;
      from = i + 1;
      GuestThread& thread = s.threads[i];
      if (thread.state.is<ThreadState::Exited>()) {
        s.rotation.erase(i);
        continue;
      }
      if (thread.state.is<ThreadState::Ready>()) {
        switch_to(s, interp, i);
        return {SwitchOutcome::Switched{}};
      }
      auto& wait = std::get<ThreadState::Waiting>(thread.state.value).wait;
      load_context(interp, thread);
      HleResult answer;
      h.park_request = ParkRequest{};
      wait.wake(answer, interp);
      if (auto* block = std::get_if<HleResult::Block>(&answer.value)) {
        // Register changes of the poll stay with the thread, as do its label and resume address.
        thread.context = save_context(interp);
        wait.wake = block->wake;
        wait.timed = block->timed;
        waiting = true;
        timed = timed || block->timed;
        if (auto parked = take_park_request(h, block->wake, block->timed)) park_thread(s, h, i, *parked);
        woke_behind = unpark_woken(s, h) || woke_behind;  // what the poll changed
        continue;
      }
      h.park_request = ParkRequest{};
      if (auto* err = std::get_if<HleResult::Err>(&answer.value)) {
        const std::string label = wait.label;
        load_context(interp, s.threads[s.current]);
        return {SwitchOutcome::WakeFailed{label, err->text}};
      }
      if (auto* ok = std::get_if<HleResult::Ok>(&answer.value)) {
        interp.cpu.x[0] = ok->value;
        interp.cpu.pc = wait.resume_pc;
      } else {
        interp.cpu.pc = std::get<HleResult::Jump>(answer.value).address;
      }
      thread.context = save_context(interp);
      switch_to(s, interp, i);
      return {SwitchOutcome::Switched{}};
    }

    // Nothing can run. The interpreter goes back to the thread that gave up the
    // processor, so the run's report shows its registers, not the last one polled.
    load_context(interp, s.threads[s.current]);
    // A thread woken during the pass, by a poll after its turn or by a deadline
    // passing, is looked at in one more pass before any sleep or verdict.
    if (woke_behind && !std::exchange(looked_again, true)) continue;
    if (!std::exchange(looked_again, true) && unpark_woken(s, h)) continue;
    looked_again = false;
    waiting = waiting || s.parked > 0;
    timed = timed || s.parked_timed > 0;
    if (!waiting) return {SwitchOutcome::AllExited{}};
    if (!timed) return {SwitchOutcome::Deadlock{deadlock_summary(s)}};
    if (s.cancel && s.cancel->load(std::memory_order_relaxed)) return {SwitchOutcome::Cancelled{}};
    sleep_idle(s, idle_passes < kShortIdlePasses ? kShortIdleSleep : kLongIdleSleep);
    ++idle_passes;
  }
}

std::string deadlock_summary(const Scheduler& s) {
  std::vector<std::string> parts;
  for (const auto& t : s.threads) {
    if (const WaitRecord* wait = t.state.wait()) parts.push_back(fmt::format("thread {:#x} in {}", t.thread_object, wait->label));
  }
  return fmt::format("{}", fmt::join(parts, "; "));
}

std::vector<std::string> describe_waits(const Scheduler& s, const lift::Interpreter& interp) {
  std::vector<std::string> lines;
  auto describe = [&](const GuestThread& t, const lift::CpuState& cpu, std::string_view state) {
    const auto record = host(interp).thread_registry.find(t.thread_object);
    const uint64_t entry = record == host(interp).thread_registry.end() ? 0 : record->second.entry;
    const WaitRecord* wait = t.state.wait();
    std::vector<std::string> callers{fmt::format("{:#x}", wait ? wait->resume_pc : cpu.x[30])};
    uint64_t frame = cpu.x[29];
    for (int step = 0; step < kMaxFrameSteps && interp.machine.memory.fits(frame, 16); ++step) {
      const uint64_t next = lift::read_guest(interp.machine.memory, frame, 8).value();
      const uint64_t ret = lift::read_guest(interp.machine.memory, frame + 8, 8).value();
      if (ret == 0 || next <= frame) break;
      callers.push_back(fmt::format("{:#x}", ret));
      frame = next;
    }
    lines.push_back(fmt::format("thread {:#x} (entry {:#x}) {}, pc {:#x}, callers {}", t.thread_object, entry, state,
                                cpu.pc, fmt::join(callers, " < ")));
  };
  std::string buffer;
  for (size_t i = 0; i < s.threads.size(); ++i)
    describe(s.threads[i], i == s.current ? interp.cpu : s.threads[i].context.cpu, state_text(s, i, buffer));
  for (const auto& [object, t] : s.retired) describe(t, t.context.cpu, "exited");
  return lines;
}

}  // namespace qv::boot

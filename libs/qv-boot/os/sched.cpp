#include "qv-boot/hle/host_state.h"
#include "qv-boot/os/sched.h"

#include <algorithm>
#include <array>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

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

}  // namespace

Result<Scheduler> Scheduler::create(lift::Interpreter& interp, uint64_t main_thread_object) {
  const uint64_t region = QV_TRY(alloc_thread_local_region(interp, kMainThreadNumber, main_thread_object));
  interp.cpu.tpidrro = region;
  host(interp).current_thread = main_thread_object;
  Scheduler s;
  s.threads.push_back(GuestThread{ThreadState::Ready{}, main_thread_object, save_context(interp)});
  s.steps_at_switch = interp.execution.steps;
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
void retire_exited(Scheduler& s) {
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
  return {};
}

SwitchOutcome switch_thread(Scheduler& s, lift::Interpreter& interp, ThreadState new_state) {
  const bool exiting = new_state.is<ThreadState::Exited>();
  s.threads[s.current].context = save_context(interp);
  s.threads[s.current].state = std::move(new_state);
  if (exiting && ++s.exits_in_rotation > kRetireAfterExits) retire_exited(s);
  const size_t n = s.threads.size();

  for (unsigned idle_passes = 0;; ++idle_passes) {
    bool waiting = false;
    bool timed = false;
    for (size_t j = 1; j <= n; ++j) {
      const size_t i = (s.current + j) % n;
      GuestThread& thread = s.threads[i];
      if (thread.state.is<ThreadState::Exited>()) continue;
      if (thread.state.is<ThreadState::Ready>()) {
        switch_to(s, interp, i);
        return {SwitchOutcome::Switched{}};
      }
      auto& wait = std::get<ThreadState::Waiting>(thread.state.value).wait;
      load_context(interp, thread);
      HleResult answer;
      wait.wake(answer, interp);
      if (auto* block = std::get_if<HleResult::Block>(&answer.value)) {
        // Register changes of the poll stay with the thread, as do its label and resume address.
        thread.context = save_context(interp);
        wait.wake = block->wake;
        wait.timed = block->timed;
        waiting = true;
        timed = timed || block->timed;
        continue;
      }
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
    if (!waiting) return {SwitchOutcome::AllExited{}};
    if (!timed) return {SwitchOutcome::Deadlock{deadlock_summary(s)}};
    if (s.cancel && s.cancel->load(std::memory_order_relaxed)) return {SwitchOutcome::Cancelled{}};
    sleep_idle(s, idle_passes < kShortIdlePasses ? kShortIdleSleep : kLongIdleSleep);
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

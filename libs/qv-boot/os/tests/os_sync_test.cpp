// Mutexes and ticketed condition variables driven handler by handler, with
// the scheduler's part played by hand: each waiter keeps its own registers
// and is polled through the predicate its wait left, as switch_thread does.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "qv-boot/hle/host_state.h"
#include "qv-boot/hle/registry.h"
#include "qv-boot/os/sync.h"
#include "qv-core/bytes.h"

namespace qv::boot {
namespace {

constexpr uint64_t kSyncMemory = 0x10000;
constexpr uint64_t kMutex = 0x100, kOther = 0x180, kCondition = 0x200;
constexpr uint64_t kThreadA = 0xA000, kThreadB = 0xB000, kThreadC = 0xC000;

constexpr const char* kInitMutex = "_ZN2nn2os15InitializeMutexEPNS0_9MutexTypeEbi";
constexpr const char* kSyncLock = "_ZN2nn2os9LockMutexEPNS0_9MutexTypeE";
constexpr const char* kTryLock = "_ZN2nn2os12TryLockMutexEPNS0_9MutexTypeE";
constexpr const char* kUnlock = "_ZN2nn2os11UnlockMutexEPNS0_9MutexTypeE";
constexpr const char* kIsLocked = "_ZN2nn2os28IsMutexLockedByCurrentThreadEPKNS0_9MutexTypeE";
constexpr const char* kInitCondition = "_ZN2nn2os27InitializeConditionVariableEPNS0_21ConditionVariableTypeE";
constexpr const char* kSignal = "_ZN2nn2os23SignalConditionVariableEPNS0_21ConditionVariableTypeE";
constexpr const char* kBroadcast = "_ZN2nn2os26BroadcastConditionVariableEPNS0_21ConditionVariableTypeE";
constexpr const char* kWait = "_ZN2nn2os21WaitConditionVariableEPNS0_21ConditionVariableTypeEPNS0_9MutexTypeE";
constexpr const char* kTimedWait =
    "_ZN2nn2os26TimedWaitConditionVariableEPNS0_21ConditionVariableTypeEPNS0_9MutexTypeENS_8TimeSpanE";

// One guest thread as the scheduler keeps it: registers and the wait it is in.
struct Thread {
  uint64_t object;
  lift::CpuState cpu{};
  HleHandler wake = nullptr;  // set while the thread waits
  bool timed = false;
};

class OsSync : public ::testing::Test {
 protected:
  OsSync() : interp_(std::move(*lift::Interpreter::create(kSyncMemory))) { own_host(interp_); }

  // Calls `name` on thread `t` with x0.. = args; a Block parks the thread.
  HleResult call(Thread& t, std::string_view name, std::vector<uint64_t> args) {
    const auto hit = registry_lookup(registry_, name);
    EXPECT_TRUE(hit && hit->handler) << name;
    interp_.cpu = t.cpu;
    for (size_t i = 0; i < args.size(); ++i) interp_.cpu.x[i] = args[i];
    host(interp_).current_thread = t.object;
    HleResult result = HleResult::Err{"not answered"};
    if (hit && hit->handler) hit->handler(result, interp_);
    return settle(t, result);
  }
  // Polls a waiting thread once.
  HleResult poll(Thread& t) {
    if (!t.wake) return HleResult::Err{fmt::format("thread {:#x} is not waiting", t.object)};
    interp_.cpu = t.cpu;
    host(interp_).current_thread = t.object;
    HleResult result = HleResult::Err{"not answered"};
    t.wake(result, interp_);
    return settle(t, result);
  }
  HleResult settle(Thread& t, const HleResult& result) {
    t.cpu = interp_.cpu;
    if (result.is<HleResult::Block>()) {
      t.wake = result.as<HleResult::Block>().wake;
      t.timed = result.as<HleResult::Block>().timed;
    } else {
      t.wake = nullptr;
    }
    return result;
  }

  static std::string text(const HleResult& r) { return r.is<HleResult::Err>() ? r.as<HleResult::Err>().text : "(no text)"; }
  static uint64_t value(const HleResult& r) { return r.is<HleResult::Ok>() ? r.as<HleResult::Ok>().value : ~uint64_t{0}; }
  uint32_t word(uint64_t at) { return load_le<uint32_t>(interp_.machine.memory.data() + at); }
  void set_word(uint64_t at, uint32_t v) { store_le<uint32_t>(interp_.machine.memory.data() + at, v); }

  const HleRegistry registry_ = build_registry();
  lift::Interpreter interp_;
  Thread a_{kThreadA}, b_{kThreadB}, c_{kThreadC};
};

TEST_F(OsSync, MutexOwnersDepthsAndTheirTexts) {
  // Never initialised: a free non-recursive mutex.
  EXPECT_EQ(value(call(a_, kSyncLock, {kMutex})), 0u);
  EXPECT_EQ(value(call(a_, kIsLocked, {kMutex})), 1u);
  EXPECT_EQ(value(call(b_, kIsLocked, {kMutex})), 0u);
  EXPECT_EQ(value(call(b_, kTryLock, {kMutex})), 0u);
  EXPECT_TRUE(call(b_, kSyncLock, {kMutex}).is<HleResult::Block>());
  EXPECT_FALSE(b_.timed);
  EXPECT_TRUE(poll(b_).is<HleResult::Block>()) << "still held by A";
  EXPECT_EQ(text(call(c_, kUnlock, {kMutex})),
            "thread 0xc000 unlocked the mutex at 0x100, which it does not hold (depth 1, owner 0xa000)");
  EXPECT_EQ(text(call(a_, kSyncLock, {kMutex})),
            "self-deadlock: thread 0xa000 locked the non-recursive mutex at 0x100 twice");
  EXPECT_EQ(text(call(a_, kTryLock, {kMutex})),
            "self-deadlock: thread 0xa000 locked the non-recursive mutex at 0x100 twice");
  EXPECT_EQ(value(call(a_, kUnlock, {kMutex})), 0u);
  EXPECT_EQ(value(poll(b_)), 0u) << "B takes it once A lets go";
  EXPECT_EQ(value(call(b_, kUnlock, {kMutex})), 0u);
  EXPECT_EQ(text(call(b_, kUnlock, {kMutex})),
            "thread 0xb000 unlocked the mutex at 0x100, which it does not hold (depth 0, owner 0x0)");

  // Recursive: every lock needs its unlock.
  EXPECT_EQ(value(call(a_, kInitMutex, {kOther, 1})), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(value(call(a_, kSyncLock, {kOther})), 0u);
  EXPECT_EQ(value(call(a_, kTryLock, {kOther})), 1u);
  EXPECT_EQ(mutex_record(interp_, kOther).depth, 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(value(call(a_, kUnlock, {kOther})), 0u);
  EXPECT_EQ(value(call(a_, kIsLocked, {kOther})), 0u);
  EXPECT_EQ(value(call(b_, kTryLock, {kOther})), 1u);
}

TEST_F(OsSync, WaitWithoutTheMutexStops) {
  call(a_, kInitCondition, {kCondition});
  EXPECT_EQ(text(call(a_, kWait, {kCondition, kMutex})),
            "waited on the condition variable at 0x200 without holding the mutex at 0x100");
  call(b_, kSyncLock, {kMutex});
  EXPECT_EQ(text(call(a_, kTimedWait, {kCondition, kMutex, 1000})),
            "waited on the condition variable at 0x200 without holding the mutex at 0x100");
  EXPECT_EQ(text(call(a_, kWait, {kSyncMemory, kMutex})), "host read of 4 bytes at 0x10000 is outside guest memory");
}

// Waiters with tickets 0, 1, 2: one signal releases 0 only, a broadcast the
// rest, and a ticket taken afterwards waits for the next signal.
TEST_F(OsSync, SignalReleasesTheOldestTicketBroadcastAll) {
  set_word(kCondition, 0xDEAD);
  call(a_, kInitCondition, {kCondition});
  EXPECT_EQ(word(kCondition), 0u);
  EXPECT_EQ(value(call(a_, kSignal, {kCondition})), 0u);
  EXPECT_EQ(word(kCondition + 4), 0u) << "a signal nobody waits for is not kept";

  Thread* waiters[] = {&a_, &b_, &c_};
  for (uint32_t i = 0; i < 3; ++i) {
    call(*waiters[i], kSyncLock, {kMutex});
    EXPECT_TRUE(call(*waiters[i], kWait, {kCondition, kMutex}).is<HleResult::Block>());
    EXPECT_EQ(static_cast<uint32_t>(waiters[i]->cpu.x[2]), i) << "ticket";
    EXPECT_EQ(waiters[i]->cpu.x[5], 1u) << "depth given up";
  }
  EXPECT_EQ(word(kCondition), 3u);
  EXPECT_EQ(mutex_record(interp_, kMutex).depth, 0u);

  Thread signaller{0xD000};
  call(signaller, kSignal, {kCondition});
  EXPECT_EQ(word(kCondition + 4), 1u);
  EXPECT_EQ(value(poll(a_)), 0u);
  EXPECT_TRUE(poll(b_).is<HleResult::Block>());
  EXPECT_TRUE(poll(c_).is<HleResult::Block>());
  EXPECT_EQ(mutex_record(interp_, kMutex).owner, kThreadA);

  call(a_, kBroadcast, {kCondition});
  EXPECT_EQ(word(kCondition + 4), 3u);
  EXPECT_TRUE(call(a_, kWait, {kCondition, kMutex}).is<HleResult::Block>());  // ticket 3, after the broadcast
  EXPECT_EQ(static_cast<uint32_t>(a_.cpu.x[2]), 3u);
  // B and C are released; each takes the mutex in turn.
  EXPECT_EQ(value(poll(b_)), 0u);
  EXPECT_TRUE(poll(c_).is<HleResult::Block>());
  EXPECT_EQ(c_.wake, reacquire_mutex) << "released, waiting for the mutex";
  EXPECT_TRUE(poll(a_).is<HleResult::Block>());
  EXPECT_EQ(a_.wake, wait_for_ticket);
  call(b_, kUnlock, {kMutex});
  EXPECT_EQ(value(poll(c_)), 0u);
  EXPECT_EQ(mutex_record(interp_, kMutex).owner, kThreadC);
  call(c_, kSignal, {kCondition});
  call(c_, kUnlock, {kMutex});
  EXPECT_EQ(value(poll(a_)), 0u);
}

TEST_F(OsSync, RecursiveDepthIsGivenUpAndRestored) {
  call(a_, kInitCondition, {kCondition});
  call(a_, kInitMutex, {kMutex, 1});
  for (int i = 0; i < 3; ++i) call(a_, kSyncLock, {kMutex});
  EXPECT_TRUE(call(a_, kWait, {kCondition, kMutex}).is<HleResult::Block>());
  EXPECT_EQ(mutex_record(interp_, kMutex).depth, 0u) << "freed completely";
  EXPECT_EQ(value(call(b_, kTryLock, {kMutex})), 1u);
  call(b_, kSignal, {kCondition});
  EXPECT_TRUE(poll(a_).is<HleResult::Block>()) << "released while B holds the mutex";
  call(b_, kUnlock, {kMutex});
  EXPECT_EQ(value(poll(a_)), 0u);
  const MutexRecord record = mutex_record(interp_, kMutex);
  EXPECT_EQ(record.depth, 3u);
  EXPECT_EQ(record.owner, kThreadA);
  EXPECT_TRUE(record.recursive);
}

TEST_F(OsSync, TimedWaitTimesOutWithTheMutexHeld) {
  call(a_, kInitCondition, {kCondition});
  call(a_, kSyncLock, {kMutex});
  // A span of 0 has passed by the first poll: the last ticket goes back.
  EXPECT_EQ(value(call(a_, kTimedWait, {kCondition, kMutex, 0})), 1u);
  EXPECT_EQ(word(kCondition), 0u) << "ticket handed back";
  EXPECT_EQ(mutex_record(interp_, kMutex).owner, kThreadA);

  // A far deadline waits timed; a signal ends it with 0.
  EXPECT_TRUE(call(a_, kTimedWait, {kCondition, kMutex, 60'000'000'000}).is<HleResult::Block>());
  EXPECT_TRUE(a_.timed);
  EXPECT_TRUE(poll(a_).is<HleResult::Block>());
  call(b_, kSignal, {kCondition});
  EXPECT_EQ(value(poll(a_)), 0u);
  EXPECT_EQ(word(kCondition), 1u);

  // The largest span saturates instead of wrapping into the past.
  EXPECT_TRUE(call(a_, kTimedWait, {kCondition, kMutex, ~uint64_t{0}}).is<HleResult::Block>());
  EXPECT_GT(a_.cpu.x[3], uint64_t{1} << 58);
}

// A timed-out waiter that is not the last cannot hand its ticket back: the
// next signal passes over it and reaches the live waiter behind it.
TEST_F(OsSync, SignalPassesOverAnAbandonedTicket) {
  call(a_, kInitCondition, {kCondition});
  call(a_, kSyncLock, {kMutex});
  EXPECT_TRUE(call(a_, kTimedWait, {kCondition, kMutex, 60'000'000'000}).is<HleResult::Block>());  // ticket 0
  call(b_, kSyncLock, {kMutex});
  EXPECT_TRUE(call(b_, kWait, {kCondition, kMutex}).is<HleResult::Block>());  // ticket 1
  a_.cpu.x[3] = 0;  // A's deadline has passed
  EXPECT_EQ(value(poll(a_)), 1u);
  EXPECT_EQ(word(kCondition), 2u) << "ticket 0 stays issued";
  call(a_, kUnlock, {kMutex});

  call(c_, kSignal, {kCondition});
  EXPECT_EQ(word(kCondition + 4), 2u);
  EXPECT_EQ(value(poll(b_)), 0u) << "the live waiter got the signal";
  call(c_, kSignal, {kCondition});
  EXPECT_EQ(word(kCondition + 4), 2u) << "nobody left to release";

  // Ticket 2 times out behind live ticket 3... then 3 times out as the last:
  // both go back and the counters meet again.
  call(b_, kUnlock, {kMutex});
  call(a_, kSyncLock, {kMutex});
  EXPECT_TRUE(call(a_, kTimedWait, {kCondition, kMutex, 60'000'000'000}).is<HleResult::Block>());
  call(b_, kSyncLock, {kMutex});
  EXPECT_TRUE(call(b_, kTimedWait, {kCondition, kMutex, 60'000'000'000}).is<HleResult::Block>());
  a_.cpu.x[3] = 0;
  EXPECT_EQ(value(poll(a_)), 1u);
  call(a_, kUnlock, {kMutex});
  b_.cpu.x[3] = 0;
  EXPECT_EQ(value(poll(b_)), 1u);
  EXPECT_EQ(word(kCondition), 2u);
  EXPECT_EQ(word(kCondition + 4), 2u);
}

TEST_F(OsSync, TicketCountersWrap) {
  call(a_, kInitCondition, {kCondition});
  set_word(kCondition, 0xFFFFFFFF);
  set_word(kCondition + 4, 0xFFFFFFFF);
  call(a_, kSyncLock, {kMutex});
  EXPECT_TRUE(call(a_, kWait, {kCondition, kMutex}).is<HleResult::Block>());
  EXPECT_EQ(word(kCondition), 0u) << "issued wrapped past released";
  call(b_, kSignal, {kCondition});
  EXPECT_EQ(word(kCondition + 4), 0u);
  EXPECT_EQ(value(poll(a_)), 0u);
}

}  // namespace
}  // namespace qv::boot

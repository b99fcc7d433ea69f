// Waits on events, semaphores, reader/writer locks, timer events and system
// events, MultiWait and message queues, handler by handler on a small machine
// as the registry serves them. A Block answer is a parked thread; calling
// the handler again is the scheduler's next poll.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv-boot/hle/host_state.h"
#include "qv-boot/hle/registry.h"
#include "qv-boot/os/guest_clock.h"
#include "qv-core/bytes.h"

namespace qv::boot {
namespace {

constexpr uint64_t kWaitMemory = 0x10000;

// Fixture that answers guest calls on one interpreter, with no scheduler behind it. The tests look
// at each result directly and read guest memory to see what a handler left there. All calls share
// one register file, so nothing separates one guest thread from another: a test that needs a
// second waiter simply calls again.
class OsWait : public ::testing::Test {
 protected:
  // The host state is attached in the constructor body, once interp_ exists, so it is in place
  // before a test body calls a handler or reads host(interp_).
  OsWait() : interp_(std::move(*lift::Interpreter::create(kWaitMemory))) { own_host(interp_); }

  HleResult call(std::string_view name, std::vector<uint64_t> args) {
    const auto hit = registry_lookup(registry_, name);
    EXPECT_TRUE(hit && hit->handler) << name;
    // Arguments fill x0 upwards. Registers beyond the list keep what the previous call left in
    // them, so a test has to pass every argument its handler reads.
    for (size_t i = 0; i < args.size(); ++i) interp_.cpu.x[i] = args[i];
    // The result starts as an error, so a handler that returns without answering fails in ok() and
    // blocks() instead of passing for a success.
    HleResult result = HleResult::Err{"not answered"};
    if (hit && hit->handler) hit->handler(result, interp_);
    return result;
  }
  // Requires an Ok answer and unwraps its value. On any other answer it records the failure with
  // the handler's text and returns all ones, which also fails a comparison with the small values
  // expected here.
  uint64_t ok(std::string_view name, std::vector<uint64_t> args) {
    const HleResult r = call(name, std::move(args));
    EXPECT_TRUE(r.is<HleResult::Ok>()) << name << ": " << text(r);
    return r.is<HleResult::Ok>() ? r.as<HleResult::Ok>().value : ~uint64_t{0};
  }
  // The wait's timed flag; fails the test when the call did not block.
  bool blocks(std::string_view name, std::vector<uint64_t> args) {
    // EXPECT_FALSE(blocks(...)) therefore checks two things: the call parked, and no deadline
    // would end the wait. A call that did not park also returns false, but the expectation below
    // has already failed the test by then.
    const HleResult r = call(name, std::move(args));
    EXPECT_TRUE(r.is<HleResult::Block>()) << name << ": " << text(r);
    return r.is<HleResult::Block>() && r.as<HleResult::Block>().timed;
  }
  std::string err(std::string_view name, std::vector<uint64_t> args) {
    const HleResult r = call(name, std::move(args));
    EXPECT_TRUE(r.is<HleResult::Err>()) << name;
    return text(r);
  }
  static std::string text(const HleResult& r) { return r.is<HleResult::Err>() ? r.as<HleResult::Err>().text : ""; }
  // Offsets go straight into the memory buffer with no range check, unlike the handlers' own
  // accesses, so `at` must leave room for the whole value below kWaitMemory.
  uint32_t word(uint64_t at) { return load_le<uint32_t>(interp_.machine.memory.data() + at); }
  uint64_t u64(uint64_t at) { return load_le<uint64_t>(interp_.machine.memory.data() + at); }
  void set_u64(uint64_t at, uint64_t v) { store_le<uint64_t>(interp_.machine.memory.data() + at, v); }

  const HleRegistry registry_ = build_registry();
  lift::Interpreter interp_;
};

// The registry is searched by mangled name, and the parameter list at its end gives the argument
// order. Here that is a pointer, a bool and a clear mode, so {kEvent, 1, 0} means initially
// signalled with clear mode 0.
constexpr const char* kWaitInitEvent = "_ZN2nn2os15InitializeEventEPNS0_9EventTypeEbNS0_14EventClearModeE";
constexpr const char* kWaitSignalEvent = "_ZN2nn2os11SignalEventEPNS0_9EventTypeE";
constexpr const char* kWaitEvent = "_ZN2nn2os9WaitEventEPNS0_9EventTypeE";
constexpr const char* kWaitLight = "_ZN2nn2os14WaitLightEventEPNS0_14LightEventTypeE";
constexpr const char* kSignalLight = "_ZN2nn2os16SignalLightEventEPNS0_14LightEventTypeE";
constexpr const char* kWaitInitSemaphore = "_ZN2nn2os19InitializeSemaphoreEPNS0_13SemaphoreTypeEii";
constexpr const char* kAcquire = "_ZN2nn2os16AcquireSemaphoreEPNS0_13SemaphoreTypeE";
constexpr const char* kRelease = "_ZN2nn2os16ReleaseSemaphoreEPNS0_13SemaphoreTypeE";
constexpr const char* kInitLock = "_ZN2nn2os26InitializeReaderWriterLockEPNS0_20ReaderWriterLockTypeE";
constexpr const char* kReadLock = "_ZN2nn2os15AcquireReadLockEPNS0_20ReaderWriterLockTypeE";
constexpr const char* kWriteLock = "_ZN2nn2os16AcquireWriteLockEPNS0_20ReaderWriterLockTypeE";
constexpr const char* kReadUnlock = "_ZN2nn2os15ReleaseReadLockEPNS0_20ReaderWriterLockTypeE";
constexpr const char* kWriteUnlock = "_ZN2nn2os16ReleaseWriteLockEPNS0_20ReaderWriterLockTypeE";
constexpr const char* kInitTimer = "_ZN2nn2os20InitializeTimerEventEPNS0_14TimerEventTypeENS0_14EventClearModeE";
constexpr const char* kOneShot = "_ZN2nn2os22StartOneShotTimerEventEPNS0_14TimerEventTypeENS_8TimeSpanE";
// The closing S3_ repeats the TimeSpan type, so this call takes two spans after the timer: the
// first expiry, then the period.
constexpr const char* kPeriodic = "_ZN2nn2os23StartPeriodicTimerEventEPNS0_14TimerEventTypeENS_8TimeSpanES3_";
constexpr const char* kStopTimer = "_ZN2nn2os14StopTimerEventEPNS0_14TimerEventTypeE";
constexpr const char* kSignalTimer = "_ZN2nn2os16SignalTimerEventEPNS0_14TimerEventTypeE";
constexpr const char* kWaitTimer = "_ZN2nn2os14WaitTimerEventEPNS0_14TimerEventTypeE";
constexpr const char* kTryWaitTimer = "_ZN2nn2os17TryWaitTimerEventEPNS0_14TimerEventTypeE";
constexpr const char* kWaitSystem = "_ZN2nn2os15WaitSystemEventEPNS0_15SystemEventTypeE";
constexpr const char* kTryWaitSystem = "_ZN2nn2os18TryWaitSystemEventEPNS0_15SystemEventTypeE";
constexpr const char* kTimedWaitSystem = "_ZN2nn2os20TimedWaitSystemEventEPNS0_15SystemEventTypeENS_8TimeSpanE";
constexpr const char* kClearSystem = "_ZN2nn2os16ClearSystemEventEPNS0_15SystemEventTypeE";

// The objects lie far enough apart not to overlap. The tests rely on these offsets: the signal
// word of an event or timer, the semaphore count and the reader count are at +4; a timer also has
// its clear mode at +8, armed flag at +12, deadline tick at +16 and period in ticks at +24.
constexpr uint64_t kEvent = 0x100, kTimer = 0x200, kSemaphore = 0x300, kWaitLock = 0x400;
// Time spans are passed to the handlers in nanoseconds, while deadlines and periods are stored in
// ticks.
constexpr uint64_t kMs = 1'000'000;
// A tick is about 52 ns, so short spans round down to nothing: 1 ns is 0.0192 ticks and is stored
// as 0.
constexpr uint64_t kTicksPerMs = 19'200;

TEST_F(OsWait, EventsAndLightEvents) {
  // Manual clear: the signal stays for every waiter; automatic: the first takes it.
  ok(kWaitInitEvent, {kEvent, 1, 0});
  EXPECT_EQ(ok(kWaitEvent, {kEvent}), 0u);
  EXPECT_EQ(ok(kWaitEvent, {kEvent}), 0u);
  ok(kWaitInitEvent, {kEvent, 1, 1});
  EXPECT_EQ(ok(kWaitEvent, {kEvent}), 0u);
  // The wait before this one took the signal, so this one parks, and without a deadline because a
  // plain wait has none.
  EXPECT_FALSE(blocks(kWaitEvent, {kEvent}));
  ok(kWaitSignalEvent, {kEvent});
  EXPECT_EQ(ok(kWaitEvent, {kEvent}), 0u);
  EXPECT_EQ(word(kEvent + 4), 0u);
  EXPECT_EQ(err(kWaitEvent, {0x180}), "0x180 is not an initialised event");

  // The light event at 0x500 is used without an initialise call. Its signal is the word at the
  // address itself, not one at +4 behind a tag.
  EXPECT_FALSE(blocks(kWaitLight, {0x500}));
  ok(kSignalLight, {0x500});
  EXPECT_EQ(ok(kWaitLight, {0x500}), 0u);
  EXPECT_EQ(word(0x500), 0u) << "a successful wait consumes the signal";
}

TEST_F(OsWait, SemaphoresAndReaderWriterLocks) {
  // Starts with 2 permits and a maximum of 4. The count goes 2, 1, 0, the third acquire parks, the
  // release brings it to 1 and the last acquire back to 0. A parked acquire must not change the
  // count, or the final check for 0 would not hold.
  ok(kWaitInitSemaphore, {kSemaphore, 2, 4});
  EXPECT_EQ(ok(kAcquire, {kSemaphore}), 0u);
  EXPECT_EQ(ok(kAcquire, {kSemaphore}), 0u);
  EXPECT_FALSE(blocks(kAcquire, {kSemaphore}));
  ok(kRelease, {kSemaphore});
  EXPECT_EQ(ok(kAcquire, {kSemaphore}), 0u);
  EXPECT_EQ(word(kSemaphore + 4), 0u);
  EXPECT_EQ(err(kAcquire, {kEvent}), "0x100 is not an initialised semaphore");

  ok(kInitLock, {kWaitLock});
  EXPECT_EQ(ok(kReadLock, {kWaitLock}), 0u);
  EXPECT_EQ(ok(kReadLock, {kWaitLock}), 0u);
  EXPECT_EQ(word(kWaitLock + 4), 2u);
  // A writer needs the reader count at 0. With two readers it parks here, parks again at one, and
  // gets the lock after the second release.
  EXPECT_FALSE(blocks(kWriteLock, {kWaitLock}));
  ok(kReadUnlock, {kWaitLock});
  EXPECT_FALSE(blocks(kWriteLock, {kWaitLock})) << "one reader still holds it";
  ok(kReadUnlock, {kWaitLock});
  EXPECT_EQ(ok(kWriteLock, {kWaitLock}), 0u);
  EXPECT_FALSE(blocks(kReadLock, {kWaitLock})) << "the writer word blocks even the thread that set it";
  EXPECT_FALSE(blocks(kWriteLock, {kWaitLock}));
  ok(kWriteUnlock, {kWaitLock});
  EXPECT_EQ(ok(kReadLock, {kWaitLock}), 0u);
  // The semaphore at 0x300 is a live object, so this refusal shows that the lock handlers check
  // the kind of object and not merely that something was initialised there.
  EXPECT_EQ(err(kWriteLock, {kSemaphore}), "0x300 is not an initialised reader/writer lock");
}

TEST_F(OsWait, TimerArmsFiresAndDisarms) {
  EXPECT_EQ(ok(kInitTimer, {kTimer, 1}), 0u);
  EXPECT_EQ(word(kTimer), 0x4d545651u);  // "QVTM"
  EXPECT_EQ(word(kTimer + 8), 1u);

  // Unarmed: nothing but a signal ends a wait, so it is untimed.
  EXPECT_FALSE(blocks(kWaitTimer, {kTimer}));
  EXPECT_EQ(ok(kTryWaitTimer, {kTimer}), 0u);

  // Read before arming, so the stored deadline can be compared with a lower bound: 1000 ms is
  // 19,200,000 ticks, and the clock may advance a little before the handler reads it.
  const uint64_t before = system_tick();
  ok(kOneShot, {kTimer, 1000 * kMs});
  EXPECT_EQ(host(interp_).host_log.back(), "os: timer 0x200 armed, first 1000000000 ns, period 0 ns");
  EXPECT_EQ(word(kTimer + 12), 1u);
  EXPECT_GE(u64(kTimer + 16), before + 1000 * kTicksPerMs);
  EXPECT_EQ(u64(kTimer + 24), 0u);
  EXPECT_EQ(ok(kTryWaitTimer, {kTimer}), 0u) << "before its deadline";
  EXPECT_TRUE(blocks(kWaitTimer, {kTimer})) << "armed: time alone ends the wait";

  // Moving the stored deadline back stands in for a second of waiting. It works because the
  // handlers compare the deadline with the clock when they are called, so the next try-wait is
  // what fires the timer.
  set_u64(kTimer + 16, before);  // the deadline has come
  EXPECT_EQ(ok(kTryWaitTimer, {kTimer}), 1u);
  EXPECT_EQ(word(kTimer + 12), 0u) << "a single shot disarms";
  EXPECT_EQ(word(kTimer + 4), 0u) << "automatic clear";
  EXPECT_EQ(ok(kTryWaitTimer, {kTimer}), 0u);

  // A period of 0 is logged as 1 ns, which is 0 ticks: one shot.
  ok(kPeriodic, {kTimer, 0, 0});
  EXPECT_EQ(host(interp_).host_log.back(), "os: timer 0x200 armed, first 0 ns, period 1 ns");
  EXPECT_EQ(ok(kWaitTimer, {kTimer}), 0u);
  EXPECT_EQ(word(kTimer + 12), 0u);

  // Manual clear keeps the signal; stop disarms; a signal ends an unarmed wait.
  ok(kInitTimer, {kTimer, 0});
  // The one-second first expiry keeps the timer from firing before it is stopped. The untimed wait
  // that follows then shows that stopping cleared the armed state without leaving a signal behind.
  ok(kPeriodic, {kTimer, 1000 * kMs, 10 * kMs});
  ok(kStopTimer, {kTimer});
  EXPECT_FALSE(blocks(kWaitTimer, {kTimer}));
  ok(kSignalTimer, {kTimer});
  EXPECT_EQ(ok(kWaitTimer, {kTimer}), 0u);
  // With clear mode 0 the wait above left the signal set, so a try-wait still succeeds.
  EXPECT_EQ(ok(kTryWaitTimer, {kTimer}), 1u);

  EXPECT_EQ(err(kOneShot, {kEvent, 1}), "0x100 is not an initialised timer event");
  EXPECT_EQ(err(kWaitTimer, {kEvent}), "0x100 is not an initialised timer event");
}

// A 10 ms periodic timer looked at 35 ms after its firing time signals once
// and moves to the first grid point after now: 40 ms after it.
TEST_F(OsWait, PeriodicTimerKeepsItsGrid) {
  ok(kInitTimer, {kTimer, 1});
  ok(kPeriodic, {kTimer, 1000 * kMs, 10 * kMs});
  const uint64_t period = u64(kTimer + 24);
  EXPECT_EQ(period, 10 * kTicksPerMs);
  const uint64_t before = system_tick();
  // The deadline is placed 35 ms in the past, which is three whole periods of 10 ms and half of a
  // fourth.
  const uint64_t first = before - 35 * kTicksPerMs;
  set_u64(kTimer + 16, first);
  EXPECT_EQ(ok(kTryWaitTimer, {kTimer}), 1u);
  const uint64_t after = system_tick();
  // First grid point strictly after `now`. For 35 ms the difference is 672,000 ticks and the
  // period 192,000: the division gives 3, plus 1 is 4, so the result is first + 768,000 ticks, or
  // 40 ms.
  const auto grid_after = [&](uint64_t now) { return first + period * ((now - first) / period + 1); };
  const uint64_t next = u64(kTimer + 16);
  EXPECT_EQ(grid_after(before), first + 4 * period);
  // The handler reads the clock somewhere between `before` and `after`. If a grid point passes in
  // that interval, the later one is equally correct, so both are accepted.
  EXPECT_TRUE(next == grid_after(before) || next == grid_after(after)) << next - first;
  EXPECT_EQ(word(kTimer + 12), 1u) << "a periodic timer stays armed";
  EXPECT_EQ(ok(kTryWaitTimer, {kTimer}), 0u) << "missed periods fire once";
}

TEST_F(OsWait, SystemEventsAreEventsOrTimers) {
  ok(kWaitInitEvent, {kEvent, 0, 1});
  EXPECT_FALSE(blocks(kWaitSystem, {kEvent}));
  EXPECT_EQ(ok(kTryWaitSystem, {kEvent}), 0u);
  // The timed wait answers 1 for a signal and 0 for a timeout. A span that has already run out is
  // answered at once and never parks.
  EXPECT_EQ(ok(kTimedWaitSystem, {kEvent, 0}), 0u) << "a span of 0 has passed at once";
  EXPECT_TRUE(blocks(kTimedWaitSystem, {kEvent, 1000 * kMs}));
  ok(kWaitSignalEvent, {kEvent});
  EXPECT_EQ(ok(kTimedWaitSystem, {kEvent, 1000 * kMs}), 1u);
  EXPECT_EQ(word(kEvent + 4), 0u) << "consumed by the automatic clear";

  ok(kInitTimer, {kTimer, 1});
  ok(kOneShot, {kTimer, 1000 * kMs});
  EXPECT_TRUE(blocks(kWaitSystem, {kTimer}));
  // With the deadline set to the current tick, the timed wait has to fire the timer itself before
  // it considers its own one-second span.
  set_u64(kTimer + 16, system_tick());
  EXPECT_EQ(ok(kTimedWaitSystem, {kTimer, 1000 * kMs}), 1u) << "the timer fired before the span ran out";
  ok(kSignalTimer, {kTimer});
  // The single shot is already disarmed, so once the manual signal is cleared nothing is left that
  // could satisfy the try-wait.
  ok(kClearSystem, {kTimer});
  EXPECT_EQ(ok(kTryWaitSystem, {kTimer}), 0u);

  EXPECT_EQ(err(kTryWaitSystem, {0x700}), "0x700 is not an initialised system event");
  EXPECT_EQ(err(kTimedWaitSystem, {0x700, 5}), "0x700 is not an initialised system event");
  // The untimed wait words its refusal as "event" where the try and timed forms say "system
  // event". The tests fix both wordings.
  EXPECT_EQ(err(kWaitSystem, {0x700}), "0x700 is not an initialised event");
  // kWaitMemory is the first address past the end of memory, so even reading the object's first
  // word fails and the read error is reported in place of the "not initialised" text.
  EXPECT_EQ(err(kWaitSystem, {kWaitMemory}), "host read of 4 bytes at 0x10000 is outside guest memory");
}

// ---- MultiWait ----------------------------------------------------------------------

constexpr const char* kInitMultiWait = "_ZN2nn2os19InitializeMultiWaitEPNS0_13MultiWaitTypeE";
// The two InitializeMultiWaitHolder overloads differ in the type of their second pointer, so they
// have separate mangled names and are looked up separately. The timer test passes its timer
// through the system event form.
constexpr const char* kInitHolder = "_ZN2nn2os25InitializeMultiWaitHolderEPNS0_19MultiWaitHolderTypeEPNS0_9EventTypeE";
constexpr const char* kInitSystemHolder =
    "_ZN2nn2os25InitializeMultiWaitHolderEPNS0_19MultiWaitHolderTypeEPNS0_15SystemEventTypeE";
constexpr const char* kFinalizeHolder = "_ZN2nn2os23FinalizeMultiWaitHolderEPNS0_19MultiWaitHolderTypeE";
constexpr const char* kLink = "_ZN2nn2os19LinkMultiWaitHolderEPNS0_13MultiWaitTypeEPNS0_19MultiWaitHolderTypeE";
constexpr const char* kUnlink = "_ZN2nn2os21UnlinkMultiWaitHolderEPNS0_19MultiWaitHolderTypeE";
constexpr const char* kSetUserData = "_ZN2nn2os26SetMultiWaitHolderUserDataEPNS0_19MultiWaitHolderTypeEm";
constexpr const char* kGetUserData = "_ZN2nn2os26GetMultiWaitHolderUserDataEPKNS0_19MultiWaitHolderTypeE";
constexpr const char* kWaitAny = "_ZN2nn2os7WaitAnyEPNS0_13MultiWaitTypeE";

constexpr uint64_t kMultiWait = 0x800, kHolderA = 0x900, kHolderB = 0x940, kHolderT = 0x980;
constexpr uint64_t kEventA = 0x100, kEventB = 0x140;

// WaitAny answers with the address of a holder, not an index, and leaves the event's signal for
// the caller to consume. The steps build on one another: holder B stays linked after it is
// finalised, and the later waits have to keep skipping it.
TEST_F(OsWait, WaitAnyTakesTheFirstSignalledHolderInLinkOrder) {
  ok(kWaitInitEvent, {kEventA, 1, 1});
  ok(kWaitInitEvent, {kEventB, 1, 1});
  ok(kInitMultiWait, {kMultiWait});
  ok(kInitHolder, {kHolderA, kEventA});
  ok(kInitHolder, {kHolderB, kEventB});
  // B is linked before A, although A was initialised first and has the lower address, so the
  // expected answer can come from link order alone.
  ok(kLink, {kMultiWait, kHolderB});
  ok(kLink, {kMultiWait, kHolderA});
  EXPECT_EQ(ok(kWaitAny, {kMultiWait}), kHolderB);
  EXPECT_EQ(ok(kWaitAny, {kMultiWait}), kHolderB) << "nothing was consumed";
  EXPECT_EQ(word(kEventB + 4), 1u);

  ok(kFinalizeHolder, {kHolderB});
  EXPECT_EQ(ok(kWaitAny, {kMultiWait}), kHolderA) << "a finalised holder is passed over";
  ok(kUnlink, {kHolderA});
  EXPECT_FALSE(blocks(kWaitAny, {kMultiWait})) << "no holder with a record is left";

  // Linked twice, unlinked once: gone.
  ok(kLink, {kMultiWait, kHolderA});
  ok(kLink, {kMultiWait, kHolderA});
  // Unlinking removes every link of the holder. If one of the two remained, event A's untouched
  // signal would make the next wait return holder A.
  ok(kUnlink, {kHolderA});
  EXPECT_FALSE(blocks(kWaitAny, {kMultiWait}));
  ok(kUnlink, {kHolderA});  // no link left: nothing happens

  EXPECT_EQ(err(kLink, {kMultiWait, 0xA00}), "LinkMultiWaitHolder: holder 0xa00 was never initialised");

  EXPECT_EQ(ok(kGetUserData, {kHolderA}), 0u);
  ok(kSetUserData, {kHolderA, 77});
  EXPECT_EQ(ok(kGetUserData, {kHolderA}), 77u);
  ok(kSetUserData, {0xA00, 5});  // a record without an object
  EXPECT_EQ(ok(kGetUserData, {0xA00}), 5u);
  // Linking 0xA00 was refused earlier, but setting user data has since created its record, so the
  // link is now accepted.
  ok(kLink, {kMultiWait, 0xA00});
  EXPECT_FALSE(blocks(kWaitAny, {kMultiWait})) << "a holder watching nothing is never ready";
}

TEST_F(OsWait, WaitAnyOnTimersIsTimedOnlyWhileOneIsArmed) {
  ok(kInitTimer, {kTimer, 1});
  ok(kInitMultiWait, {kMultiWait});
  ok(kInitSystemHolder, {kHolderT, kTimer});
  ok(kLink, {kMultiWait, kHolderT});
  EXPECT_FALSE(blocks(kWaitAny, {kMultiWait})) << "an unarmed timer: untimed, a deadlock if nobody signals";
  ok(kOneShot, {kTimer, 1000 * kMs});
  EXPECT_TRUE(blocks(kWaitAny, {kMultiWait}));
  // The deadline has come, so WaitAny fires the timer while checking its holders. The signal word
  // must still be 1 afterwards, even though this timer was initialised to clear automatically.
  set_u64(kTimer + 16, system_tick());
  EXPECT_EQ(ok(kWaitAny, {kMultiWait}), kHolderT);
  EXPECT_EQ(word(kTimer + 4), 1u) << "WaitAny does not consume the signal";
}

// ---- Message queues -----------------------------------------------------------------

constexpr const char* kInitQueue = "_ZN2nn2os22InitializeMessageQueueEPNS0_16MessageQueueTypeEPmm";
constexpr const char* kFinalizeQueue = "_ZN2nn2os20FinalizeMessageQueueEPNS0_16MessageQueueTypeE";
constexpr const char* kSend = "_ZN2nn2os16SendMessageQueueEPNS0_16MessageQueueTypeEm";
constexpr const char* kTrySend = "_ZN2nn2os19TrySendMessageQueueEPNS0_16MessageQueueTypeEm";
constexpr const char* kJam = "_ZN2nn2os15JamMessageQueueEPNS0_16MessageQueueTypeEm";
// The receive calls take the output pointer first and the queue second, the reverse of the send
// calls, where the queue comes first.
constexpr const char* kReceive = "_ZN2nn2os19ReceiveMessageQueueEPmPNS0_16MessageQueueTypeE";
constexpr const char* kTryReceive = "_ZN2nn2os22TryReceiveMessageQueueEPmPNS0_16MessageQueueTypeE";
constexpr const char* kSendLight = "_ZN2nn2os21SendLightMessageQueueEPNS0_21LightMessageQueueTypeEm";
constexpr const char* kReceiveLight = "_ZN2nn2os24ReceiveLightMessageQueueEPmPNS0_21LightMessageQueueTypeE";

// The queue header holds its tag at +0, capacity at +4, count at +8, head index at +12 and buffer
// address at +16. Messages take 8 bytes each, so three entries fill 24 bytes of the buffer.
constexpr uint64_t kQueue = 0xB00, kBuffer = 0xC00, kOut = 0xD00;

TEST_F(OsWait, QueueRingOrderAndFullness) {
  EXPECT_EQ(ok(kInitQueue, {kQueue, kBuffer, 3}), 0u);
  EXPECT_EQ(word(kQueue), 0x514d5651u);  // "QVMQ"
  EXPECT_EQ(word(kQueue + 4), 3u);
  EXPECT_EQ(u64(kQueue + 16), kBuffer);

  // Send 1, send 2, jam 3: received 3, 1, 2.
  ok(kSend, {kQueue, 1});
  ok(kSend, {kQueue, 2});
  // Jamming steps the head back modulo the capacity, from 0 to 2, and stores the message there.
  // Reading then visits slots 2, 0 and 1, which gives 3, 1, 2.
  ok(kJam, {kQueue, 3});
  EXPECT_EQ(word(kQueue + 12), 2u) << "the jammed message sits before the head";
  EXPECT_EQ(ok(kTrySend, {kQueue, 4}), 0u) << "full";
  EXPECT_FALSE(blocks(kSend, {kQueue, 4}));
  EXPECT_FALSE(blocks(kJam, {kQueue, 4}));
  for (const uint64_t want : {3u, 1u, 2u}) {
    // Overwrites the previous message first, so a receive that answers 0 without storing anything
    // is noticed.
    set_u64(kOut, ~uint64_t{0});
    EXPECT_EQ(ok(kReceive, {kOut, kQueue}), 0u);
    EXPECT_EQ(u64(kOut), want);
  }
  EXPECT_EQ(ok(kTryReceive, {kOut, kQueue}), 0u) << "empty";
  EXPECT_FALSE(blocks(kReceive, {kOut, kQueue}));

  // Wrapping past the end of the ring, with a full 64-bit message.
  ok(kSend, {kQueue, 0x1122334455667788});
  EXPECT_EQ(ok(kTrySend, {kQueue, 5}), 1u);
  EXPECT_EQ(ok(kTryReceive, {kOut, kQueue}), 1u);
  EXPECT_EQ(u64(kOut), 0x1122334455667788u);
  // The light queue calls work on the same header and ring, so they can be mixed with the ordinary
  // ones: 6 is queued behind the 5 sent earlier.
  ok(kSendLight, {kQueue, 6});
  EXPECT_EQ(ok(kReceiveLight, {kOut, kQueue}), 0u);
  EXPECT_EQ(u64(kOut), 5u);
  EXPECT_EQ(ok(kReceiveLight, {kOut, kQueue}), 0u);
  EXPECT_EQ(u64(kOut), 6u);
}

TEST_F(OsWait, QueueRefusals) {
  struct Case {
    uint64_t buffer, entries;
    const char* text;
  } inits[] = {
      {kBuffer, 0, "message queue 0xb00 given buffer 0xc00 of 0 entries"},
      {0, 4, "message queue 0xb00 given buffer 0x0 of 4 entries"},
      // 2^32 entries would make a queue of capacity 0 that is both full and empty.
      {kBuffer, uint64_t{1} << 32, "message queue 0xb00 given buffer 0xc00 of 4294967296 entries"},
  };
  for (const auto& c : inits) EXPECT_EQ(err(kInitQueue, {kQueue, c.buffer, c.entries}), c.text);

  // Headers the handlers never write: no tag, no slots, count or head past the capacity.
  struct Header {
    uint32_t capacity, count, head;
  } headers[] = {{0, 0, 0}, {2, 3, 0}, {2, 0, 2}};
  for (const auto& h : headers) {
    // Initialising again on each pass restores a valid tag and buffer, so the refusal can come
    // only from the three numbers written over the header.
    ok(kInitQueue, {kQueue, kBuffer, 2});
    store_le<uint32_t>(interp_.machine.memory.data() + kQueue + 4, h.capacity);
    store_le<uint32_t>(interp_.machine.memory.data() + kQueue + 8, h.count);
    store_le<uint32_t>(interp_.machine.memory.data() + kQueue + 12, h.head);
    EXPECT_EQ(err(kSend, {kQueue, 1}), "0xb00 is not an initialised message queue") << h.capacity << h.count << h.head;
    EXPECT_EQ(err(kTryReceive, {kOut, kQueue}), "0xb00 is not an initialised message queue");
  }
  ok(kInitQueue, {kQueue, kBuffer, 2});
  ok(kFinalizeQueue, {kQueue});
  EXPECT_EQ(err(kJam, {kQueue, 1}), "0xb00 is not an initialised message queue");

  // The buffer outside guest memory: the write text, the header unchanged.
  ok(kInitQueue, {kQueue, kWaitMemory - 8, 2});
  ok(kSend, {kQueue, 1});
  EXPECT_EQ(err(kSend, {kQueue, 2}), "host write of 8 bytes at 0x10000 is outside guest memory");
  // The count is still 1, so a send has to store its message before it updates the header.
  // Otherwise a failed write would leave a message counted that was never stored.
  EXPECT_EQ(word(kQueue + 8), 1u);
}

}  // namespace
}  // namespace qv::boot

// The supervisor calls' host side: the debug output line's decoding, trim and
// escapes as a case table, and condition keys driven handler by handler with
// two waiting threads, where a signal must pass over a waiter whose time-out
// has run out and wake the live one. The guest programs of
// tests/posix/kernel_guest_test.cpp cover the calls end to end.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "qv-boot/hle/host_state.h"
#include "qv-boot/hle/registry.h"
#include "qv-boot/os/kernel.h"
#include "qv-core/bytes.h"
#include "tests/support/guest/served_handler.h"

namespace qv::boot {
namespace {

TEST(DebugOutputLine, DecodesTrimsAndEscapes) {
  struct Case {
    std::string_view bytes;
    std::string_view line;
  } cases[] = {
      {"hello", "debug: hello"},
      {"  lead kept, trail goes \t\r\n ", "debug:   lead kept, trail goes"},
      {"\n\n", "debug: "},
      {"", "debug: "},
      {"a\nb\rc\td", "debug: a\\nb\\rc\\td"},
      {std::string_view("nul\0bell\a", 9), "debug: nul\\x00bell\\x07"},
      {"del\x7f", "debug: del\\x7f"},
      {"c1 \xc2\x85 and \xc2\x9f", "debug: c1 \\u0085 and \\u009f"},  // U+0085 is also white space, kept inside
      {"sep \xe2\x80\xa8 \xe2\x80\xa9!", "debug: sep \\u2028 \\u2029!"},
      {"ok \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "debug: ok \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"bad \xff\xfe end", "debug: bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"cut \xe2\x82", "debug: cut \xEF\xBF\xBD"},  // a sequence cut at the 4096-byte bound
      {"nbsp\xc2\xa0\xe3\x80\x80", "debug: nbsp"},    // Unicode white space at the end goes too
  };
  for (const auto& c : cases) EXPECT_EQ(kernel::debug_output_line(c.bytes), c.line) << c.bytes;
}

constexpr uint64_t kKernelMemory = 0x10000;
constexpr uint64_t kLock = 0x1000;
constexpr uint64_t kKey = 0x2000;
constexpr uint64_t kRegionA = 0x4000, kRegionB = 0x4200;  // thread-local regions
constexpr uint32_t kHandleA = 0x10001, kHandleB = 0x10002;

class ConditionKeyHandlers : public ::testing::Test {
 protected:
  ConditionKeyHandlers() : interp_(std::move(*lift::Interpreter::create(kKernelMemory))) {
    own_host(interp_);
    store_le<uint32_t>(interp_.machine.memory.data() + kRegionA + 0x110, kHandleA);
    store_le<uint32_t>(interp_.machine.memory.data() + kRegionB + 0x110, kHandleB);
  }

  // Thread `object` (region, handle) calls or polls `handler` with x0..x3.
  HleResult as_thread(uint64_t object, HleHandler handler, std::array<uint64_t, 4> args) {
    host(interp_).current_thread = object;
    interp_.cpu.tpidrro = object == 0xA0 ? kRegionA : kRegionB;
    std::copy(args.begin(), args.end(), interp_.cpu.x.begin());
    HleResult result;
    handler(result, interp_);
    return result;
  }
  uint32_t lock_word() const { return load_le<uint32_t>(interp_.machine.memory.data() + kLock); }
  void set_lock_word(uint32_t value) { store_le<uint32_t>(interp_.machine.memory.data() + kLock, value); }

  lift::Interpreter interp_;
};

TEST_F(ConditionKeyHandlers, SignalPassesOverAnExpiredWaiter) {
  // A waits 50 ms, then B without limit; both gave the lock up. A's time is
  // long enough that its own call, slowed by a loaded or instrumented run,
  // still finds it waiting.
  constexpr uint64_t kTimeout = 50'000'000;
  set_lock_word(kHandleA);
  HleResult a = as_thread(0xA0, testing::served("svc:0x1c"), {kLock, kKey, kHandleA, kTimeout});
  ASSERT_TRUE(a.is<HleResult::Block>());
  EXPECT_TRUE(a.as<HleResult::Block>().timed);
  EXPECT_EQ(lock_word(), 0u);
  set_lock_word(kHandleB | kernel::kLockWaitersFlag);
  HleResult b = as_thread(0xB0, testing::served("svc:0x1c"), {kLock, kKey, kHandleB, UINT64_MAX});
  ASSERT_TRUE(b.is<HleResult::Block>());
  EXPECT_FALSE(b.as<HleResult::Block>().timed);
  EXPECT_EQ(lock_word(), 0u) << "the waiters flag goes with the lock";

  // A's time runs out before anyone polls it; the one signal goes to B.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  ASSERT_TRUE(as_thread(0xC0, testing::served("svc:0x1d"), {kKey, 1, 0, 0}).is<HleResult::Ok>());
  HleResult b_poll = as_thread(0xB0, b.as<HleResult::Block>().wake, {kLock, kKey, kHandleB, UINT64_MAX});
  ASSERT_TRUE(b_poll.is<HleResult::Ok>());
  EXPECT_EQ(b_poll.as<HleResult::Ok>().value, 0u);
  EXPECT_EQ(lock_word(), kHandleB);
  HleResult a_poll = as_thread(0xA0, a.as<HleResult::Block>().wake, {kLock, kKey, kHandleA, kTimeout});
  ASSERT_TRUE(a_poll.is<HleResult::Ok>());
  EXPECT_EQ(a_poll.as<HleResult::Ok>().value, kernel::kTimedOut);
  EXPECT_EQ(lock_word(), kHandleB) << "a timed-out waiter leaves the lock alone";
}

TEST_F(ConditionKeyHandlers, SignalledWaiterWaitsForTheLockHolder) {
  set_lock_word(kHandleA);
  HleResult a = as_thread(0xA0, testing::served("svc:0x1c"), {kLock, kKey, kHandleA, UINT64_MAX});
  ASSERT_TRUE(a.is<HleResult::Block>());
  set_lock_word(kHandleB);  // B takes the lock and signals while holding it
  ASSERT_TRUE(as_thread(0xB0, testing::served("svc:0x1d"), {kKey, 0xFFFFFFFF, 0, 0}).is<HleResult::Ok>());
  HleResult poll = as_thread(0xA0, a.as<HleResult::Block>().wake, {kLock, kKey, kHandleA, UINT64_MAX});
  ASSERT_TRUE(poll.is<HleResult::Block>()) << "B still holds the lock";
  EXPECT_FALSE(poll.as<HleResult::Block>().timed);
  set_lock_word(0);
  poll = as_thread(0xA0, poll.as<HleResult::Block>().wake, {kLock, kKey, kHandleA, UINT64_MAX});
  ASSERT_TRUE(poll.is<HleResult::Ok>());
  EXPECT_EQ(lock_word(), kHandleA);
  // The broadcast reached only A, who waited then: a new wait with no time-out ends at once.
  EXPECT_EQ(as_thread(0xA0, testing::served("svc:0x1c"), {kLock, kKey, kHandleA, 0}).as<HleResult::Ok>().value,
            kernel::kTimedOut);
}

TEST(KernelRegistry, NineKeys) {
  HleRegistry registry;
  register_svc(registry);
  EXPECT_EQ(registry.exact.size(), 9u);
  EXPECT_TRUE(registry.prefixes.empty());
  const auto zero = registry_lookup(registry, "svc:0x1b");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->handler, hle_zero_u32_at_x0);
  EXPECT_EQ(zero->description, "frees the lock word");
}

}  // namespace
}  // namespace qv::boot

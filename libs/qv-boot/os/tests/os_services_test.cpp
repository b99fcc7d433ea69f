// The nn::os and nn::mem handlers as the registry serves them, driven on a
// small machine: case tables of the single-thread services, the thread
// handlers' stop texts, and the allocators' edge cases.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qv-boot/hle/host_state.h"
#include "qv-boot/hle/registry.h"
#include "qv-core/bytes.h"

namespace qv::boot {
namespace {

constexpr uint64_t kServicesMemory = 0x40000;
constexpr uint64_t kArena = 0x20000;

class OsServices : public ::testing::Test {
 protected:
  OsServices() : interp_(std::move(*lift::Interpreter::create(kServicesMemory))) {
    own_host(interp_);
    interp_.machine.arena.reserve(kArena, kArena + 0x10000);
  }

  // Calls the registry's handler for `name` with x0.. set to `args`.
  HleResult call(std::string_view name, std::vector<uint64_t> args) {
    const auto hit = registry_lookup(registry_, name);
    EXPECT_TRUE(hit && hit->handler) << name;
    for (size_t i = 0; i < args.size(); ++i) interp_.cpu.x[i] = args[i];
    HleResult result = HleResult::Err{"not answered"};
    if (hit && hit->handler) hit->handler(result, interp_);
    return result;
  }
  uint64_t ok(std::string_view name, std::vector<uint64_t> args) {
    const HleResult r = call(name, std::move(args));
    EXPECT_TRUE(r.is<HleResult::Ok>()) << name << ": " << (r.is<HleResult::Err>() ? r.as<HleResult::Err>().text : "");
    return r.is<HleResult::Ok>() ? r.as<HleResult::Ok>().value : ~uint64_t{0};
  }
  std::string err(std::string_view name, std::vector<uint64_t> args) {
    const HleResult r = call(name, std::move(args));
    EXPECT_TRUE(r.is<HleResult::Err>()) << name;
    return r.is<HleResult::Err>() ? r.as<HleResult::Err>().text : "";
  }
  uint32_t word(uint64_t at) { return load_le<uint32_t>(interp_.machine.memory.data() + at); }
  uint64_t u64(uint64_t at) { return load_le<uint64_t>(interp_.machine.memory.data() + at); }

  const HleRegistry registry_ = build_registry();
  lift::Interpreter interp_;
};

constexpr const char* kInitEvent = "_ZN2nn2os15InitializeEventEPNS0_9EventTypeEbNS0_14EventClearModeE";
constexpr const char* kSignalEvent = "_ZN2nn2os11SignalEventEPNS0_9EventTypeE";
constexpr const char* kTryWaitEvent = "_ZN2nn2os12TryWaitEventEPNS0_9EventTypeE";
constexpr const char* kInitSemaphore = "_ZN2nn2os19InitializeSemaphoreEPNS0_13SemaphoreTypeEii";
constexpr const char* kReleaseOnce = "_ZN2nn2os16ReleaseSemaphoreEPNS0_13SemaphoreTypeE";
constexpr const char* kReleaseCount = "_ZN2nn2os16ReleaseSemaphoreEPNS0_13SemaphoreTypeEi";

TEST_F(OsServices, EventClearModesAndTags) {
  struct Case {
    uint64_t clear_mode;
    uint64_t first, second;  // TryWaitEvent twice after a signal
  } cases[] = {{1, 1, 0}, {0, 1, 1}, {2, 1, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(ok(kInitEvent, {0x100, 0, c.clear_mode}), 0u);
    EXPECT_EQ(word(0x100), 0x56455651u);  // "QVEV" in memory order
    EXPECT_EQ(ok(kTryWaitEvent, {0x100}), 0u);
    ok(kSignalEvent, {0x100});
    EXPECT_EQ(ok(kTryWaitEvent, {0x100}), c.first) << c.clear_mode;
    EXPECT_EQ(ok(kTryWaitEvent, {0x100}), c.second) << c.clear_mode;
  }
  ok("_ZN2nn2os13FinalizeEventEPNS0_9EventTypeE", {0x100});
  EXPECT_EQ(err(kSignalEvent, {0x100}), "event at 0x100 carries tag 0x00000000, not 0x56455651");
  ok(kInitSemaphore, {0x200, 1, 4});
  EXPECT_EQ(err(kSignalEvent, {0x200}), "event at 0x200 carries tag 0x4d535651, not 0x56455651");
  EXPECT_EQ(err(kReleaseOnce, {0x100}), "semaphore at 0x100 carries tag 0x00000000, not 0x4d535651");
}

TEST_F(OsServices, SemaphoreCountsSaturateThenClamp) {
  struct Case {
    uint32_t count, maximum;
    const char* name;
    uint64_t n;
    uint32_t after;
  } cases[] = {
      {1, 4, kReleaseOnce, 0, 2},
      {4, 4, kReleaseOnce, 0, 4},
      {0xFFFFFFFF, 0xFFFFFFFF, kReleaseOnce, 0, 0xFFFFFFFF},  // never wraps to 0
      {3, 10, kReleaseCount, 5, 8},
      {3, 10, kReleaseCount, 0xFFFFFFFF, 10},
      {7, 0xFFFFFFFF, kReleaseCount, 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    ok(kInitSemaphore, {0x300, c.count, c.maximum});
    ok(c.name, {0x300, c.n});
    EXPECT_EQ(word(0x304), c.after) << c.count << " + " << c.n;
  }
}

TEST_F(OsServices, ReaderWriterLockAndLightEvent) {
  ok("_ZN2nn2os26InitializeReaderWriterLockEPNS0_20ReaderWriterLockTypeE", {0x400});
  EXPECT_EQ(err("_ZN2nn2os15ReleaseReadLockEPNS0_20ReaderWriterLockTypeE", {0x400}),
            "released a read lock the only guest thread does not hold on 0x400");
  EXPECT_EQ(ok("_ZN2nn2os16ReleaseWriteLockEPNS0_20ReaderWriterLockTypeE", {0x400}), 0u);
  EXPECT_EQ(word(0x408), 0u);
  ok("_ZN2nn2os20InitializeLightEventEPNS0_14LightEventTypeEbNS0_14EventClearModeE", {0x500, 3, 1});
  EXPECT_EQ(word(0x500), 1u);
  EXPECT_EQ(ok("_ZN2nn2os17TryWaitLightEventEPNS0_14LightEventTypeE", {0x500}), 1u);
  EXPECT_EQ(ok("_ZN2nn2os17TryWaitLightEventEPNS0_14LightEventTypeE", {0x500}), 1u);  // unchanged
  ok("_ZN2nn2os15ClearLightEventEPNS0_14LightEventTypeE", {0x500});
  EXPECT_EQ(ok("_ZN2nn2os17TryWaitLightEventEPNS0_14LightEventTypeE", {0x500}), 0u);
}

constexpr const char* kPages = "_ZN2nn2os19AllocateMemoryPagesEPmm";

TEST_F(OsServices, PagesAtTheCursorAndTheLimit) {
  struct Case {
    uint64_t address, size;
    const char* error;  // nullptr: success
    uint64_t cursor_after;
  } cases[] = {
      {0, 0, nullptr, kArena + 0x1000},  // size 0 takes one page
      {0, 0x1001, nullptr, kArena + 0x3000},
      {kArena, 0x1000, "fixed page allocation at 0x20000 is outside the guest page arena", kArena + 0x3000},
      {kArena + 0x5000, 0x10, nullptr, kArena + 0x6000},  // the gap below is skipped
      {kArena + 0x6000, 0xB000, "fixed page allocation at 0x26000 of 0xb000 bytes runs past the arena", kArena + 0x6000},
      {kArena + 0x6000, 0xA000, nullptr, kArena + 0x10000},
      {0, 1, "page arena is exhausted: 0x1000 bytes requested, 0x0 left", kArena + 0x10000},  // the page it rounds to
      // Rounding a size this close to 2^64 up to a page would wrap to 0.
      {0, 0xFFFFFFFFFFFFF001, "page arena is exhausted: 0xfffffffffffff001 bytes requested, 0x0 left", kArena + 0x10000},
  };
  for (const auto& c : cases) {
    if (c.error) EXPECT_EQ(err(kPages, {c.address, c.size}), c.error);
    else EXPECT_EQ(ok(kPages, {c.address, c.size}), 0u) << c.address << " " << c.size;
    EXPECT_EQ(interp_.machine.arena.cursor, c.cursor_after) << c.address << " " << c.size;
  }
}

TEST_F(OsServices, PageSizesNearTwoToThe64WithRoomLeft) {
  EXPECT_EQ(err(kPages, {0, 0xFFFFFFFFFFFFFFFF}), "page arena is exhausted: 0xffffffffffffffff bytes requested, 0x10000 left");
  EXPECT_EQ(err(kPages, {kArena, 0xFFFFFFFFFFFFF000}),
            "fixed page allocation at 0x20000 of 0xfffffffffffff000 bytes runs past the arena");
  EXPECT_EQ(interp_.machine.arena.cursor, kArena);
}

TEST_F(OsServices, HeapSizeAndMemoryInfo) {
  interp_.machine.program_bytes = 0x8000;
  interp_.machine.stack_bytes = 0x4000;
  std::memset(interp_.machine.memory.data() + 0x600, 0xee, 64);
  ok("_ZN2nn2os15QueryMemoryInfoEPNS0_10MemoryInfoE", {0x600});
  const uint64_t before[] = {0x8000 + 0x4000 + 0x10000, 0xC000, 0, 0, 0x8000, 0x4000};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(u64(0x600 + 8 * i), before[i]) << i;
  EXPECT_EQ(u64(0x630), 1u);  // one thread, zero padding
  EXPECT_EQ(word(0x638), 0xeeeeeeeeu);  // 56 bytes, no more

  const char* set = "_ZN2nn2os17SetMemoryHeapSizeEm";
  EXPECT_EQ(ok(set, {0x10000}), 0u);  // exactly what the arena holds
  ok(kPages, {0, 0x2000});
  EXPECT_EQ(ok(set, {0x1E000}), 0u);
  // What is left (0xe000) plus the recorded size (0x1e000), and one byte over.
  EXPECT_EQ(err(set, {0x2C001}), "SetMemoryHeapSize(0x2c001) asks for 0 MiB, but the guest heap arena holds 0 MiB");
  EXPECT_EQ(ok("_ZN2nn2os17GetMemoryHeapSizeEv", {}), 0xE000u);

  ok("_ZN2nn2os15QueryMemoryInfoEPNS0_10MemoryInfoE", {0x600});
  const uint64_t after[] = {0xC000 + 0x2000 + 0xE000, 0xE000, 0x1E000, 0x2000, 0x8000, 0x4000};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(u64(0x600 + 8 * i), after[i]) << i;
  EXPECT_EQ(err("_ZN2nn2os15QueryMemoryInfoEPNS0_10MemoryInfoE", {kServicesMemory - 55}),
            "host write of 56 bytes at 0x3ffc9 is outside guest memory");
}

TEST_F(OsServices, ThreadLocalSlotsAreReused) {
  const char* allocate = "_ZN2nn2os15AllocateTlsSlotEPNS0_7TlsSlotEPFvmE";
  for (uint32_t i = 0; i < 16; ++i) {
    ok(allocate, {0x700 + 4 * i, 0});
    EXPECT_EQ(word(0x700 + 4 * i), i);
  }
  EXPECT_EQ(err(allocate, {0x800, 0}), "no thread-local slot left: all 16 are in use");
  ok("_ZN2nn2os11SetTlsValueENS0_7TlsSlotEm", {3, 0x1234});
  EXPECT_EQ(ok("_ZN2nn2os11GetTlsValueENS0_7TlsSlotE", {3}), 0x1234u);
  ok("_ZN2nn2os11FreeTlsSlotENS0_7TlsSlotE", {3});
  EXPECT_EQ(ok("_ZN2nn2os11GetTlsValueENS0_7TlsSlotE", {3}), 0u);
  ok(allocate, {0x800, 0});
  EXPECT_EQ(word(0x800), 3u);
  EXPECT_EQ(err("_ZN2nn2os11GetTlsValueENS0_7TlsSlotE", {16}), "thread-local slot 16 does not exist");
}

TEST_F(OsServices, CoresThreadIdsAndTicks) {
  const char* mask = "_ZN2nn2os17SetThreadCoreMaskEPNS0_10ThreadTypeEim";
  EXPECT_EQ(ok(mask, {0x100, 0xFFFFFFFF, 2}), 0u);  // ideal core -1
  EXPECT_EQ(err(mask, {0x100, 1, 2}),
            "SetThreadCoreMask asked for ideal core 1 with mask 0x2, which excludes core 0, the only core the host schedules");
  EXPECT_EQ(err("_ZN2nn2os11GetThreadIdEPKNS0_10ThreadTypeE", {0}), "thread id requested for a null thread");
  EXPECT_EQ(ok("_ZN2nn2os22GetSystemTickFrequencyEv", {}), 19'200'000u);
  EXPECT_EQ(ok("_ZN2nn2os13ConvertToTickENS_8TimeSpanE", {1'000'000'000}), 19'200'000u);
  EXPECT_EQ(ok("_ZN2nn2os17ConvertToTimeSpanENS0_4TickE", {19'200'000}), 1'000'000'000u);
  // The product leaves 64 bits: exact, not the saturated (2^64 - 1) / 10^9.
  EXPECT_EQ(ok("_ZN2nn2os13ConvertToTickENS_8TimeSpanE", {961'000'000'000}), 18'451'200'000u);
}

TEST_F(OsServices, ThreadHandlerStopTexts) {
  struct Case {
    const char* name;
    std::vector<uint64_t> args;
    const char* text;
  } cases[] = {
      {"_ZN2nn2os12CreateThreadEPNS0_10ThreadTypeEPFvPvES3_S3_mi", {0x100, 0x40, 0, 0x1000, 4095, 44},
       "CreateThread(0x100, entry 0x40, stack 0x1000+0xfff) has a null or tiny argument"},
      {"_ZN2nn2os12CreateThreadEPNS0_10ThreadTypeEPFvPvES3_S3_mi", {0x100, 0x40, 0, 0x3f000, 0x2000, 44},
       "thread stack 0x3f000+0x2000 is outside guest memory"},
      {"_ZN2nn2os12CreateThreadEPNS0_10ThreadTypeEPFvPvES3_S3_mi", {0x100, 0x40, 0, 0x1000, UINT64_MAX, 44},
       "thread stack 0x1000+0xffffffffffffffff is outside guest memory"},
      {"_ZN2nn2os11StartThreadEPNS0_10ThreadTypeE", {0x900}, "StartThread on 0x900, which was never created"},
      {"_ZN2nn2os10WaitThreadEPNS0_10ThreadTypeE", {0x900}, "WaitThread on 0x900, which was never created"},
      {"_ZN2nn2os13DestroyThreadEPNS0_10ThreadTypeE", {0x900}, "DestroyThread on 0x900, which was never created"},
      {"_ZN2nn2os10WaitThreadEPNS0_10ThreadTypeE", {0x100},
       "WaitThread on 0x100, which was created but never started, would wait forever"},
  };
  ok("_ZN2nn2os12CreateThreadEPNS0_10ThreadTypeEPFvPvES3_S3_mi", {0x100, 0x40, 7, 0x2008, 0x1000, 0xFFFFFFF0});
  const auto& record = host(interp_).thread_registry.at(0x100);
  EXPECT_EQ(record.stack_top, 0x3000u);  // 0x3008 rounded down
  EXPECT_EQ(ok("_ZN2nn2os17GetThreadPriorityEPKNS0_10ThreadTypeE", {0x100}), uint64_t(-16));
  EXPECT_EQ(ok("_ZN2nn2os20ChangeThreadPriorityEPNS0_10ThreadTypeEi", {0x100, 20}), uint64_t(-16));
  EXPECT_EQ(ok("_ZN2nn2os17GetThreadPriorityEPKNS0_10ThreadTypeE", {0x100}), 20u);
  EXPECT_EQ(ok("_ZN2nn2os20ChangeThreadPriorityEPNS0_10ThreadTypeEi", {0x800, 20}), 44u);  // no record: unchanged
  EXPECT_EQ(ok("_ZN2nn2os17GetThreadPriorityEPKNS0_10ThreadTypeE", {0x800}), 44u);
  for (const auto& c : cases) EXPECT_EQ(err(c.name, c.args), c.text);
  EXPECT_EQ(ok("_ZN2nn2os13DestroyThreadEPNS0_10ThreadTypeE", {0x100}), 0u);  // never started: forgotten at once
  EXPECT_FALSE(host(interp_).thread_registry.contains(0x100));
  EXPECT_EQ(host(interp_).forgotten_threads, std::vector<uint64_t>{0x100});

  const HleResult sleep = call("_ZN2nn2os11SleepThreadENS_8TimeSpanE", {1'000'000});
  ASSERT_TRUE(sleep.is<HleResult::Block>());
  EXPECT_TRUE(sleep.as<HleResult::Block>().timed);
  for (uint64_t span : {uint64_t{0}, uint64_t(-5)}) {
    const HleResult yield = call("_ZN2nn2os11SleepThreadENS_8TimeSpanE", {span});
    ASSERT_TRUE(yield.is<HleResult::Block>());
    EXPECT_FALSE(yield.as<HleResult::Block>().timed);  // a yield
  }
}

TEST_F(OsServices, StandardAllocatorHeaps) {
  const char* init = "_ZN2nn3mem17StandardAllocator10InitializeEPvm";
  const char* alloc = "_ZN2nn3mem17StandardAllocator8AllocateEmm";
  const char* size_of = "_ZNK2nn3mem17StandardAllocator9GetSizeOfEPKv";
  const char* free = "_ZN2nn3mem17StandardAllocator4FreeEPv";
  const char* total = "_ZNK2nn3mem17StandardAllocator16GetTotalFreeSizeEv";
  struct Refused {
    uint64_t base, size;
    const char* text;
  } refused[] = {
      {0, 0x100, "StandardAllocator::Initialize got base 0x0 and size 0x100"},
      {0x1000, 0, "StandardAllocator::Initialize got base 0x1000 and size 0x0"},
      {0x3f000, 0x2000, "StandardAllocator::Initialize got base 0x3f000 and size 0x2000"},
      {0x1000, UINT64_MAX, "StandardAllocator::Initialize got base 0x1000 and size 0xffffffffffffffff"},
  };
  for (const auto& r : refused) EXPECT_EQ(err(init, {0x50, r.base, r.size}), r.text);

  ok(init, {0x50, 0x1008, 0x100});
  EXPECT_EQ(host(interp_).host_log.back(), "heap: StandardAllocator 0x50 given 0x100 bytes at 0x1008");
  EXPECT_EQ(ok(alloc, {0x50, 16, 0}), 0x1010u);  // the 8-byte gap below stays free
  EXPECT_EQ(ok(alloc, {0x50, 1, 0}), 0x1020u);   // takes 16 bytes, reports 1
  EXPECT_EQ(ok(size_of, {0x50, 0x1020}), 1u);
  EXPECT_EQ(ok(alloc, {0x50, 16, 24}), 0x1040u);  // alignment 24 is 32
  EXPECT_EQ(ok(alloc, {0x50, 0, 0}), 0u);
  EXPECT_EQ(err(alloc, {0x50, 0x100, 4}),
            "StandardAllocator 0x50 is exhausted: asked for 0x100 bytes aligned 16, largest free span 0xb8");
  for (uint64_t block : {0x1020, 0x1010, 0x1040}) ok(free, {0x50, block});
  EXPECT_EQ(ok(total, {0x50}), 0x100u);

  // Finalised, the object takes its blocks from the arena.
  ok("_ZN2nn3mem17StandardAllocator8FinalizeEv", {0x50});
  const uint64_t block = ok(alloc, {0x50, 40, 0});
  EXPECT_EQ(block, kArena);
  EXPECT_EQ(ok(size_of, {0x50, block}), 40u);
  ok(free, {0x50, block});
  EXPECT_EQ(ok(size_of, {0x50, block}), 0u);
  EXPECT_EQ(ok(total, {0x50}), 0x10000u - 40);
}

TEST_F(OsServices, NumberLines) {
  const char* init = "_ZN2nn3mem19NumberLineAllocator10InitializeEPFPvmS2_ES2_PFvS2_S2_ES2_b";
  const char* add = "_ZN2nn3mem19NumberLineAllocator8AddRangeEii";
  const char* alloc = "_ZN2nn3mem19NumberLineAllocator8AllocateEPii";
  const char* aligned = "_ZN2nn3mem19NumberLineAllocator8AllocateEPiii";
  const char* free = "_ZN2nn3mem19NumberLineAllocator4FreeEi";
  EXPECT_EQ(ok(alloc, {0x60, 0x100, 0}), 0u);  // a zero count before Initialize
  EXPECT_EQ(err(add, {0x60, 0, 10}), "NumberLineAllocator 0x60 used before Initialize");
  ok(init, {0x60});
  EXPECT_EQ(ok(add, {0x60, 0, 10}), 1u);
  EXPECT_EQ(ok(add, {0x60, 10, 5}), 1u);
  EXPECT_EQ(ok(add, {0x60, 5, 10}), 0u);  // overlaps
  EXPECT_EQ(ok(alloc, {0x60, 0x100, 12}), 0u);  // touching spans stay two
  EXPECT_EQ(ok(alloc, {0x60, 0x100, 8}), 1u);
  EXPECT_EQ(word(0x100), 0u);
  EXPECT_EQ(ok(add, {0x60, 2, 1}), 0u);  // over an allocated range
  ok(free, {0x60, 0});
  EXPECT_EQ(ok(alloc, {0x60, 0x100, 12}), 0u);
  EXPECT_EQ(ok(alloc, {0x60, 0x100, 10}), 1u);

  ok(init, {0x70});
  ok(add, {0x70, 1, 19});
  EXPECT_EQ(ok(aligned, {0x70, 0x104, 3, 6}), 1u);
  EXPECT_EQ(word(0x104), 6u);
  EXPECT_EQ(err(aligned, {0x70, kServicesMemory - 2, 3, 6}), "host write of 4 bytes at 0x3fffe is outside guest memory");
  EXPECT_EQ(ok(aligned, {0x70, 0x108, 3, 6}), 1u);  // the refused range was not kept
  EXPECT_EQ(word(0x108), 12u);
  EXPECT_EQ(ok(add, {0x70, 0xFFFFFFFF, 1}), 1u);  // -1 is 0xffffffff
}

}  // namespace
}  // namespace qv::boot

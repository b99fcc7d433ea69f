// The libc++ helpers and pmr handlers at their edges: the stop texts, guards
// at the end of guest memory, the random device's reseeding, the continue
// form of the forwarding handlers with the registers they hand on, and the
// resource block's installation.

#include <gtest/gtest.h>

#include <bit>

#include "qv-boot/crt/hash.h"
#include "qv-boot/crt/pmr.h"
#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"

namespace qv::boot {
namespace {

// Runs host handlers for C++ runtime symbols by name and checks their results, the x registers and
// guest memory. Each test builds its own Fixture, whose call loads the arguments from x0 upwards
// and runs the registered handler, so state carries over between calls but not between tests. A
// result may be a value, an error text, a jump to a guest export or a block that is polled again.
// Guest memory is 0x10000 bytes long, so addresses just below L probe its end.
constexpr uint64_t L = 0x10000;

struct Fixture {
  HleRegistry registry = build_registry();
  lift::Interpreter interp = lift::Interpreter::create(L).value();
  HostState& host_state = own_host(interp);

  HleResult call(std::string_view name, std::initializer_list<uint64_t> x) {
    const auto found = registry_lookup(registry, name);
    EXPECT_TRUE(found) << name;
    size_t i = 0;
    for (uint64_t v : x) interp.cpu.x[i++] = v;
    // Preset to an error, so a handler that writes no result shows up as a wrong text or value.
    HleResult result = HleResult::Err{"not answered"};
    found->handler(result, interp);
    return result;
  }
  // A result other than Ok becomes all ones, which fails a comparison with any smaller expected
  // value.
  static uint64_t value(const HleResult& r) { return r.is<HleResult::Ok>() ? r.as<HleResult::Ok>().value : ~0ull; }
  static std::string text(const HleResult& r) { return r.is<HleResult::Err>() ? r.as<HleResult::Err>().text : ""; }
};

TEST(CxxHandlers, StopTextsAndHash) {
  Fixture f;
  // 2^64 - 59 is the largest prime that fits in 64 bits, so a search from 2^64 - 58 has no answer,
  // while the next check gets the prime itself back.
  EXPECT_EQ(f.text(f.call("_ZNSt3__112__next_primeEm", {0xFFFFFFFFFFFFFFC6})),
            "__next_prime(18446744073709551558) throws std::overflow_error in libc++, and the host does not model C++ exceptions");
  EXPECT_EQ(f.value(f.call("_ZNSt3__112__next_primeEm", {0xFFFFFFFFFFFFFFC5})), 0xFFFFFFFFFFFFFFC5u);
  EXPECT_EQ(f.value(f.call("_ZNSt3__113__hash_memoryEPKvm", {L, 0})), 0x9AE16A3B2F90404Fu);
  // 0x100001 is one byte over 1 MiB and also runs past guest memory; the text shows that the
  // length is judged before the range.
  EXPECT_EQ(f.text(f.call("_ZNSt3__113__hash_memoryEPKvm", {0x100, 0x100001})),
            "__hash_memory was asked for 1048577 bytes at 0x100, which is not a plausible string length");
  EXPECT_EQ(f.text(f.call("_ZNSt3__113__hash_memoryEPKvm", {L - 4, 5})),
            fmt::format("host read of 5 bytes at {:#x} is outside guest memory", L - 4));
  std::memcpy(f.interp.machine.memory.data() + 0x200, "hello, world", 12);
  EXPECT_EQ(f.value(f.call("_ZNSt3__113__hash_memoryEPKvm", {0x200, 12})),
            cityhash64(std::span(f.interp.machine.memory.data() + 0x200, 12)));

  EXPECT_EQ(f.text(f.call("_ZnwmRKSt9nothrow_t", {24, 0x99})),
            "nothrow operator new forwards to `_Znwm`, which this module does not export");
  // The forwarding target is looked up under "export." plus the symbol. Once it is there the
  // handler answers with a jump, leaving x0 and x1 as they were for the callee.
  host(f.interp).values["export._Znam"] = 0x4000;
  const auto jump = f.call("_ZnamRKSt9nothrow_t", {24, 0x99});
  ASSERT_TRUE(jump.is<HleResult::Jump>());
  EXPECT_EQ(jump.as<HleResult::Jump>().address, 0x4000u);
  EXPECT_EQ(f.interp.cpu.x[0], 24u);
  EXPECT_EQ(f.interp.cpu.x[1], 0x99u);
}

TEST(CxxHandlers, GuardsOnGuestMemory) {
  Fixture f;
  auto bytes = [&](uint64_t at) {
    return std::pair{f.interp.machine.memory.data()[at], f.interp.machine.memory.data()[at + 1]};
  };
  // The guard's first byte marks a finished initialisation, the second one in progress. A result
  // of 1 tells the caller to run the initialiser, 0 that it is already done.
  EXPECT_EQ(f.value(f.call("__cxa_guard_acquire", {L - 2})), 1u);
  EXPECT_EQ(bytes(L - 2), (std::pair<uint8_t, uint8_t>{0, 1}));
  // A second acquire mid-initialisation waits, keeping the guard in x0.
  const auto wait = f.call("__cxa_guard_acquire", {L - 2});
  ASSERT_TRUE(wait.is<HleResult::Block>());
  EXPECT_FALSE(wait.as<HleResult::Block>().timed);
  HleResult polled;
  wait.as<HleResult::Block>().wake(polled, f.interp);
  EXPECT_TRUE(polled.is<HleResult::Block>());
  EXPECT_EQ(f.value(f.call("__cxa_guard_abort", {L - 2})), 0u);
  wait.as<HleResult::Block>().wake(polled, f.interp);
  EXPECT_EQ(f.value(polled), 1u);  // the waiter takes over
  EXPECT_EQ(f.value(f.call("__cxa_guard_release", {L - 2})), 0u);
  EXPECT_EQ(bytes(L - 2), (std::pair<uint8_t, uint8_t>{1, 0}));
  EXPECT_EQ(f.value(f.call("__cxa_guard_acquire", {L - 2})), 0u);

  // Two bytes from L - 1 cross the end; acquire stops on its read and release on its write, hence
  // the different texts.
  EXPECT_EQ(f.text(f.call("__cxa_guard_acquire", {L - 1})),
            fmt::format("host read of 2 bytes at {:#x} is outside guest memory", L - 1));
  EXPECT_EQ(f.text(f.call("__cxa_guard_release", {L - 1})),
            fmt::format("host write of 2 bytes at {:#x} is outside guest memory", L - 1));
}

TEST(CxxHandlers, RandomDeviceReseedsEachRun) {
  Fixture f;
  const uint64_t a = f.value(f.call("_ZNSt3__113random_deviceclEv", {0}));
  const uint64_t b = f.value(f.call("_ZNSt3__113random_deviceclEv", {0}));
  EXPECT_NE(a, b);
  // The bound also rejects a failed call, for which Fixture::value gives 64 one bits.
  EXPECT_LE(std::max(a, b), 0xFFFFFFFFu);
  const uint64_t state = host(f.interp).random_device_state;
  host(f.interp).random_device_state = 0;  // a new run
  f.call("_ZNSt3__113random_deviceclEv", {0});
  EXPECT_NE(host(f.interp).random_device_state, state + 0x9E3779B97F4A7C15);
}

TEST(PmrHandlers, InstallationAndForwarding) {
  Fixture f;
  EXPECT_EQ(f.text(f.call("_ZNSt3__13pmr20get_default_resourceEv", {})), "the pmr resources were not installed");
  EXPECT_EQ(f.text(f.call("_ZNSt3__13pmr20set_default_resourceEPNS0_15memory_resourceE", {0})),
            "the pmr resources were not installed");
  const std::array<uint64_t, 5> slots = {0x9000, 0x9010, 0x9020, 0x9030, 0x9040};
  const std::array<PmrExport, 4> exports = {
      {{"_Znwm", true, 0x100}, {"_ZnwmSt11align_val_t", false, 0}, {"_ZdlPv", true, 0x300}, {"_ZdlPvSt11align_val_t", false, 0}}};
  EXPECT_EQ(install_pmr_resources(f.interp, slots, exports).error().text(), "no guest page arena was reserved for this run");
  // 0x30 bytes are too few for the block's eight 8-byte words, 0x40 in all.
  f.interp.machine.arena.reserve(0x8000, 0x8030);
  EXPECT_EQ(install_pmr_resources(f.interp, slots, exports).error().text(),
            "page arena is exhausted: 0x40 bytes requested, 0x30 left");
  f.interp.machine.arena.reserve(0x8000, 0x9000);
  ASSERT_TRUE(install_pmr_resources(f.interp, slots, exports));
  const uint64_t object = f.value(f.call("_ZNSt3__13pmr20get_default_resourceEv", {}));
  // The object is the block's last word, at 0x8038. It points at 0x8010, the first of the five
  // slots, as a C++ object points at its virtual functions; two zero words precede them.
  EXPECT_EQ(object, 0x8000u + 56);
  std::array<uint64_t, 8> block;
  std::memcpy(block.data(), f.interp.machine.memory.data() + 0x8000, 64);
  EXPECT_EQ(block, (std::array<uint64_t, 8>{0, 0, 0x9000, 0x9010, 0x9020, 0x9030, 0x9040, 0x8010}));
  EXPECT_EQ(host(f.interp).values.at("export._Znwm"), 0x100u);

  // The resource pointer is dropped, so size and alignment move down to x0 and x1. Alignment 16
  // goes to plain `_Znwm`, while 32 needs the aligned form, marked absent in exports.
  auto allocate = f.call("<host> new_delete_resource::do_allocate", {object, 40, 16});
  ASSERT_TRUE(allocate.is<HleResult::Jump>());
  EXPECT_EQ(allocate.as<HleResult::Jump>().address, 0x100u);
  EXPECT_EQ(f.interp.cpu.x[0], 40u);
  EXPECT_EQ(f.interp.cpu.x[1], 16u);
  EXPECT_EQ(f.text(f.call("<host> new_delete_resource::do_allocate", {object, 40, 32})),
            "new_delete_resource needs `_ZnwmSt11align_val_t`, which this module does not export");
  EXPECT_EQ(f.interp.cpu.x[0], object);  // registers left as they were
  // Here the pointer and the alignment move to x0 and x1, and the size, 40, is left out.
  auto release = f.call("<host> new_delete_resource::do_deallocate", {object, 0x5000, 40, 8});
  ASSERT_TRUE(release.is<HleResult::Jump>());
  EXPECT_EQ(release.as<HleResult::Jump>().address, 0x300u);
  EXPECT_EQ(f.interp.cpu.x[0], 0x5000u);
  EXPECT_EQ(f.interp.cpu.x[1], 8u);
  EXPECT_EQ(f.value(f.call("<host> new_delete_resource::~new_delete_resource", {object})), 0u);
}

}  // namespace
}  // namespace qv::boot

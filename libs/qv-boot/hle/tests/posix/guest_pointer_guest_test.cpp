// Hostile guest ranges from real guest code: C library, printf, nn::fs and
// nn::os calls given an unmapped address, one that wraps past 2^64 or one
// that straddles the end of guest memory each stop the run with the checked
// accessors' text, and the host goes on.

#include <gtest/gtest.h>

#include <string>

#include "qv-boot/hle/abi.h"
#include "tests/support/guest/guest_run.h"

namespace qv::boot {
namespace {

// The guest side. The low byte of `code` picks the call and the bits above it the kind of bad
// address: 1 << 40, far beyond memory; 0xfffffffffffffffc, where adding the length 64 wraps to
// 0x3c; or four bytes before the end, where an access starts inside and runs out. Case numbers and
// forms must stay in step with the two name tables in the test below.
constexpr std::string_view kSource = R"(
typedef unsigned long u64;
extern void* memcpy(void*, const void*, u64);
extern void* memmove(void*, const void*, u64);
extern void* memset(void*, int, u64);
extern u64 strlen(const char*);
extern char* strncpy(char*, const char*, u64);
extern int memcmp(const void*, const void*, u64);
extern int snprintf(char*, u64, const char*, ...);
extern int query_cache(u64*) __asm__("_ZN2nn2fs22QueryMountRomCacheSizeEPm");
extern void init_condition(void*) __asm__("_ZN2nn2os27InitializeConditionVariableEPNS0_21ConditionVariableTypeE");
extern u64 memory_end(void);

static char buffer[256];

long probe(long code) {
  const long n = code & 0xff, form = code >> 8;
  const u64 bad = form == 0 ? 1ul << 40 : form == 1 ? ~0ul - 3 : memory_end() - 4;
  const u64 length = 64;
  // The last bytes of memory are no terminator: string readers run off the end.
  if (form == 2) memset((void*)bad, 'x', 4);
  switch (n) {
    case 0: memcpy((void*)bad, buffer, length); break;
    case 1: memcpy(buffer, (const void*)bad, length); break;
    case 2: memmove((void*)bad, buffer, length); break;
    case 3: memset((void*)bad, 0, length); break;
    case 4: return (long)strlen((const char*)bad);
    case 5: strncpy(buffer, (const char*)bad, length); break;
    case 6: return memcmp(buffer, (const void*)bad, length);
    case 7: return snprintf((char*)bad, length, "%060d", 5);
    case 8: return snprintf(buffer, sizeof buffer, (const char*)bad);
    case 9: return query_cache((u64*)bad);
    case 10: return snprintf(buffer, sizeof buffer, "%2000000000d%ln", 1, (long*)bad);
    default: init_condition((void*)bad); break;
  }
  return 0;
}
)";

// Lets the guest ask for the size of its memory, so the straddling address follows whatever size
// the run was given.
Result<uint64_t> memory_end(lift::Interpreter& interp) { return interp.machine.memory.size(); }

TEST(GuestPointerGuest, HostileRangesStopTheRun) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << testing::kGuestToolsMissing;
  auto program = testing::GuestProgram::load("guest-pointers", kSource);
  ASSERT_TRUE(program) << program.error().text();
  program->serve("memory_end", hle_handler<memory_end>, "guest memory's size");
  auto base = program->options("probe");
  ASSERT_TRUE(base) << base.error().text();
  // Caps every run, since the options of each case are copied from this base.
  base->step_budget = 1'000'000;

  // The position in this table is the case number in probe's switch; the last one, 11, reaches its
  // default branch.
  const char* const calls[] = {"memcpy to", "memcpy from", "memmove to", "memset",      "strlen", "strncpy from",
                               "memcmp",    "snprintf to", "snprintf format", "QueryMountRomCacheSize",
                               "snprintf %n after a huge width", "InitializeConditionVariable"};
  const char* const ranges[] = {"unmapped", "wrapping 2^64", "straddling the end"};
  for (size_t n = 0; n < std::size(calls); ++n)
    for (size_t r = 0; r < std::size(ranges); ++r) {
      SCOPED_TRACE(fmt::format("{} with {}", calls[n], ranges[r]));
      RunOptions options = *base;
      // The shift binds tighter than the |, so call 7 with range 2 gives 0x207. The value arrives
      // as probe's first argument, which is passed in x0.
      options.initial_x0 = n | r << 8;
      auto report = program->run(options);
      // A guest stopped by a fault still yields a report; an error here means that the run itself
      // could not be carried out.
      ASSERT_TRUE(report) << report.error().text();
      const auto* fault = testing::host_fault(*report);
      ASSERT_NE(fault, nullptr) << testing::stop_text(*report);
      // Matches just the common ending, because the access size and the address in the text vary
      // with the call and the range.
      EXPECT_NE(fault->message.find("outside guest memory"), std::string::npos) << fault->message;
    }
}

}  // namespace
}  // namespace qv::boot

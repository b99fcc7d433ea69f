// Host memory a guest can grow by calls alone stops at a budget with a clear
// text, under real guest code: one-byte blocks from a StandardAllocator, single
// numbers from a NumberLineAllocator over a billion, a million threads created
// and started, and files and stdio streams opened without end. Each run is a
// child process whose peak memory growth is measured; without the budgets the
// number line alone would take tens of gigabytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "qv-boot/os/alloc.h"
#include "qv-boot/os/threads.h"
#include "tests/support/child_process.h"
#include "tests/support/guest/guest_run.h"
#include "tests/support/temp_dir.h"

namespace qv::boot {
namespace {

// Compiles one guest program with five flood entries and runs each in a child process until the
// host stops it. The entries pass their loop counter to host_record now and then, so the child
// still knows how far a flood got once the run has ended. The child then checks the stop's import
// and text, the progress and the peak memory growth, and hands the parent a single exit code, zero
// for a pass. A refused allocation or open makes its entry return -1 instead, and that return is
// not the host fault the child looks for.
constexpr std::string_view kBudgetSource = R"(
typedef struct { long words[8]; } Allocator;
typedef struct { long words[64]; } Thread;
extern void standard_init(Allocator*, void*, unsigned long) __asm__("_ZN2nn3mem17StandardAllocator10InitializeEPvm");
extern void* standard_allocate(Allocator*, unsigned long, unsigned long)
    __asm__("_ZN2nn3mem17StandardAllocator8AllocateEmm");
extern void line_init(Allocator*, void*, void*, void*, void*, _Bool)
    __asm__("_ZN2nn3mem19NumberLineAllocator10InitializeEPFPvmS2_ES2_PFvS2_S2_ES2_b");
extern _Bool line_add(Allocator*, int, int) __asm__("_ZN2nn3mem19NumberLineAllocator8AddRangeEii");
extern _Bool line_allocate(Allocator*, int*, int) __asm__("_ZN2nn3mem19NumberLineAllocator8AllocateEPii");
extern int create_thread(Thread*, void (*)(void*), void*, void*, unsigned long, int)
    __asm__("_ZN2nn2os12CreateThreadEPNS0_10ThreadTypeEPFvPvES3_S3_mi");
extern void start_thread(Thread*) __asm__("_ZN2nn2os11StartThreadEPNS0_10ThreadTypeE");
extern void yield_thread(void) __asm__("_ZN2nn2os11YieldThreadEv");
extern int mount_save(const char*, const void*) __asm__("_ZN2nn2fs13MountSaveDataEPKcRKNS_7account3UidE");
extern int create_file(const char*, long) __asm__("_ZN2nn2fs10CreateFileEPKcl");
extern int open_file(unsigned long*, const char*, int) __asm__("_ZN2nn2fs8OpenFileEPNS0_10FileHandleEPKci");
extern void* open_stream(const char*, const char*) __asm__("fopen");
extern void host_record(long value);

static Allocator allocator;
static char region[4 << 20] __attribute__((aligned(16)));
static char stack[16384] __attribute__((aligned(16)));

static void yielder(void* arg) {
  (void)arg;
  for (;;) yield_thread();
}

long blocks(void) {
  standard_init(&allocator, region, sizeof region);
  for (long i = 0; i < 10000000; ++i) {
    if (!standard_allocate(&allocator, 1, 1)) return -1;
    if (i % 1024 == 0) host_record(i);
  }
  return 0;
}

long numbers(void) {
  int out;
  line_init(&allocator, 0, 0, 0, 0, 0);
  line_add(&allocator, 0, 1 << 30);
  for (long i = 0; i < (1l << 30); ++i) {
    if (!line_allocate(&allocator, &out, 1)) return -1;
    if (i % 1024 == 0) host_record(i);
  }
  return 0;
}

long threads(void) {
  for (long i = 0; i < 1000000; ++i) {
    // Thread objects are only keys to the host: a million of them need no guest memory.
    Thread* object = (Thread*)(0x10000000000ul + i * sizeof(Thread));
    create_thread(object, yielder, 0, stack, sizeof stack, 16);
    start_thread(object);
    if (i % 1024 == 0) host_record(i);
  }
  return 0;
}

long files(void) {
  static const long user[2] = {1, 0};
  unsigned long handle;
  mount_save("save", user);
  create_file("save:/f", 0);
  for (long i = 0; i < 100000; ++i) {
    if (open_file(&handle, "save:/f", 1) != 0) return -1;
    if (i % 64 == 0) host_record(i);
  }
  return 0;
}

/* Streams share the budget with nn::fs: a hundred files held, then streams never closed. */
long streams(void) {
  static const long user[2] = {1, 0};
  unsigned long handle;
  mount_save("save", user);
  create_file("save:/s", 0);
  for (long i = 0; i < 100; ++i)
    if (open_file(&handle, "save:/s", 1) != 0) return -1;
  for (long i = 100; i < 100000; ++i) {
    if (!open_stream("save:/s", "r")) return -1;
    if (i % 64 == 0) host_record(i);
  }
  return 0;
}
)";

// Stays -1 until the guest reports for the first time, which lets the test tell a flood that never
// got going from one that stopped after its first call (value 0). Each child writes its own copy,
// so a case does not inherit the count of the case before it.
long last_recorded = -1;
// The guest's first integer argument arrives in x0 under the AArch64 calling convention. Only the
// newest value is kept, so the host's own record of a flood does not add to the memory being
// measured.
void record(HleResult& r, lift::Interpreter& interp) {
  last_recorded = static_cast<long>(interp.cpu.x[0]);
  r = HleResult::Ok{0};
}

// Guest memory is a few MiB; what the host holds for it stays within a few tens.
constexpr uint64_t kMostGrowth = 96u << 20;

// The program is built once, and the five cases differ only in the entry they start and the stop
// they expect.
TEST(HostBudgetGuest, CallFloodsStopAtTheirBudgets) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << testing::kGuestToolsMissing;
  auto program = testing::GuestProgram::load("host-budgets", kBudgetSource);
  ASSERT_TRUE(program) << program.error().text();
  // Has to be in place before the first run, since all five entries call host_record.
  program->serve("host_record", record, "keeps the last value");
  qv::test::TempDir dir;

  // For the two heap cases the stop's text is split around the byte count, which the child works
  // out from the run's report. The file cases have their whole text in `starts`; their empty
  // `ends` matches any text.
  struct Case {
    const char* entry;
    std::string import;
    std::string starts, ends;  // of the stop's text
    long most_recorded;        // the flood got at most this far
    bool memory_budget;        // the budget is the guest's memory size (or less)
    uint64_t heap_bytes = testing::kGuestHeapBytes;
  } cases[] = {
      {"blocks", "_ZN2nn3mem17StandardAllocator8AllocateEmm",
       "nn::mem::StandardAllocator::Allocate: heap bookkeeping would hold more than ",
       " bytes of host memory; the game keeps allocating without freeing", 200'000, true},
      {"numbers", "_ZN2nn3mem19NumberLineAllocator8AllocateEPii",
       "nn::mem::NumberLineAllocator::Allocate: heap bookkeeping would hold more than ",
       " bytes of host memory; the game keeps allocating without freeing", 200'000, true},
      {"threads", "_ZN2nn2os12CreateThreadEPNS0_10ThreadTypeEPFvPvES3_S3_mi",
       "nn::os::CreateThread: threads would hold more than ",
       fmt::format(" bytes of host memory ({} threads); the game keeps creating threads without destroying them",
                   kMaxGuestThreads),
       // Room in the page arena for every thread's thread-local region.
       static_cast<long>(kMaxGuestThreads), false, 16u << 20},
      {"files", "_ZN2nn2fs8OpenFileEPNS0_10FileHandleEPKci",
       "nn::fs::OpenFile: open files and folders would hold more than 512 host handles; the game keeps opening them "
       "without closing them",
       "", 512, false},
      {"streams", "fopen",
       "fopen: open files and folders would hold more than 512 host handles; the game keeps opening them without "
       "closing them",
       "", 512, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    auto options = program->options(c.entry);
    ASSERT_TRUE(options) << options.error().text();
    // Wide enough for a flood to meet its host budget first: the number line alone would loop up
    // to 1 << 30 times.
    options->step_budget = 2'000'000'000;
    // All cases share this folder. The file flood creates "save:/f" and the stream flood
    // "save:/s", so neither finds the other's file already there.
    options->save_dir = dir / "save";
    options->heap_bytes = c.heap_bytes;
    // The exit code names the check that failed: 10 the run could not be made, 11 it ended without
    // a host fault, 12 wrong import or text, 13 wrong byte count, 14 wrong progress, 15 too much
    // memory. Details go to stderr, because the parent sees nothing but the code.
    const int code = qv::test::run_in_child({}, [&] {
      auto report = program->run(*options);
      // The comma operator prints first and then yields the number, so one return statement does
      // both; the later checks use the same form.
      if (!report) return std::fprintf(stderr, "%s\n", report.error().text().c_str()), 10;
      const auto* fault = testing::host_fault(*report);
      if (!fault) return std::fprintf(stderr, "%s\n", stop_reason_text(report->stop).c_str()), 11;
      if (fault->import != c.import || !fault->message.starts_with(c.starts) || !fault->message.ends_with(c.ends))
        return std::fprintf(stderr, "%s: %s\n", fault->import.c_str(), fault->message.c_str()), 12;
      // The bookkeeping budgets are at most the guest's memory.
      if (c.memory_budget &&
          fault->message != fmt::format("{}{}{}", c.starts, std::min(kHeapBookkeepingBudget, report->memory_bytes), c.ends))
        return std::fprintf(stderr, "%s\n", fault->message.c_str()), 13;
      // Read after the run, when the flood has already reached its highest use.
      const uint64_t grew = qv::test::child_peak_growth();
      std::fprintf(stderr, "%s: %ld recorded, peak grew by %llu bytes\n", c.entry, last_recorded,
                   static_cast<unsigned long long>(grew));
      // The value is a sample, not an exact count: files report every 64th open, so a stop at the
      // 513th open (i = 512) leaves 448 here. The bound therefore catches floods that run on too
      // long, and the check for a negative value catches those that never reported.
      if (last_recorded < 0 || last_recorded > c.most_recorded) return 14;
      return grew < kMostGrowth ? 0 : 15;
    });
    EXPECT_EQ(code, 0);
  }
}

}  // namespace
}  // namespace qv::boot

// nn::os threads under real guest code: three threads on the game's own
// stacks sleep 120, 40 and 80 ms and wake in the order 40, 80, 120, each no
// earlier than its deadline on the guest's own counter; the creator waits for
// and destroys them, and an object whose thread was destroyed runs a new one.
// The sleeps lie 40 ms apart: a loaded host that oversleeps past two deadlines
// wakes both in one polling round, in round-robin order (10 ms apart did so on
// a busy machine).

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "tests/support/guest/guest_run.h"

namespace qv::boot {
namespace {

constexpr std::string_view kThreadsSource = R"(
typedef struct { long words[64]; } Thread;
extern int create_thread(Thread*, void (*)(void*), void*, void*, unsigned long, int)
    __asm__("_ZN2nn2os12CreateThreadEPNS0_10ThreadTypeEPFvPvES3_S3_mi");
extern void start_thread(Thread*) __asm__("_ZN2nn2os11StartThreadEPNS0_10ThreadTypeE");
extern void wait_thread(Thread*) __asm__("_ZN2nn2os10WaitThreadEPNS0_10ThreadTypeE");
extern void destroy_thread(Thread*) __asm__("_ZN2nn2os13DestroyThreadEPNS0_10ThreadTypeE");
extern void sleep_thread(long ns) __asm__("_ZN2nn2os11SleepThreadENS_8TimeSpanE");
extern void host_record(long ms, unsigned long ticks);

static Thread threads[3];
static char stacks[3][8192] __attribute__((aligned(16)));

static unsigned long counter(void) {
  unsigned long t;
  __asm__ volatile("mrs %0, cntvct_el0" : "=r"(t));
  return t;
}

static void sleeper(void* arg) {
  long ms = (long)arg;
  unsigned long start = counter();
  sleep_thread(ms * 1000000);
  host_record(ms, counter() - start);
}

long nnMain(void) {
  static const long sleeps[3] = {120, 40, 80};
  for (int i = 0; i < 3; ++i)
    create_thread(&threads[i], sleeper, (void*)sleeps[i], stacks[i], sizeof stacks[i], 16 + i);
  for (int i = 0; i < 3; ++i) start_thread(&threads[i]);
  for (int i = 0; i < 3; ++i) wait_thread(&threads[i]);
  for (int i = 0; i < 3; ++i) destroy_thread(&threads[i]);
  // The first object again: a new thread, not the exited one.
  create_thread(&threads[0], sleeper, (void*)160, stacks[0], sizeof stacks[0], 16);
  start_thread(&threads[0]);
  destroy_thread(&threads[0]);  // waits for it to exit
  return 0;
}
)";

void threads_record(HleResult& r, lift::Interpreter& interp) {
  host(interp).host_log.push_back(fmt::format("{} {}", interp.cpu.x[0], interp.cpu.x[1]));
  r = HleResult::Ok{0};
}

TEST(OsThreadsGuest, SleepersWakeInDeadlineOrderAndAreJoined) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << "clang-14, ld.lld-14 or llvm-readelf-14 missing";
  auto program = testing::GuestProgram::load("os-threads", kThreadsSource);
  ASSERT_TRUE(program) << program.error().text();
  program->serve("host_record", threads_record, "logs the sleep and the ticks it took");

  auto report = program->run("nnMain");
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->stop, Stop(stops::EntryReturned{})) << stop_reason_text(report->stop);
  EXPECT_EQ(report->threads, 5u);  // main, three sleepers, and the one created again

  ASSERT_EQ(report->host_log.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    unsigned ms = 0;
    unsigned long ticks = 0;
    ASSERT_EQ(std::sscanf(report->host_log[i].c_str(), "%u %lu", &ms, &ticks), 2) << report->host_log[i];
    EXPECT_EQ(ms, 40 * (i + 1)) << "wake order";
    EXPECT_GE(ticks, ms * 19'200u) << "woke before its deadline";
  }
}

}  // namespace
}  // namespace qv::boot

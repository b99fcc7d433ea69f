// The host log holds at most its budget: a guest that floods debug output
// (100,000 calls of 4 KiB once kept over a gigabyte) is stopped with a clear
// text once the budget is used up, and lines other families add after that
// are dropped and counted, never kept.

#include <gtest/gtest.h>

#include <string>

#include "qv-boot/hle/host_state.h"
#include "qv-boot/os/kernel.h"
#include "tests/support/guest/served_handler.h"

namespace qv::boot {
namespace {

TEST(HostLogBudget, DebugOutputFloodStopsAtTheBudget) {
  auto made = lift::Interpreter::create(0x10000);
  ASSERT_TRUE(made);
  lift::Interpreter& interp = *made;
  HostState& state = own_host(interp);
  const std::string text(kernel::kDebugOutputBytes, 'x');
  std::copy(text.begin(), text.end(), interp.machine.memory.data() + 0x1000);
  const HleHandler debug_output = testing::served("svc:0x27");
  ASSERT_NE(debug_output, nullptr);

  uint64_t calls = 0;
  HleResult result;
  while (calls < 100'000) {
    interp.cpu.x[0] = 0x1000;
    interp.cpu.x[1] = text.size();
    debug_output(result, interp);
    ++calls;
    if (result.is<HleResult::Err>()) break;
  }
  ASSERT_TRUE(result.is<HleResult::Err>()) << "100,000 calls of 4 KiB were all kept";
  EXPECT_EQ(result.as<HleResult::Err>().text,
            "the guest's debug output used up the host log's budget of 16777216 bytes");
  uint64_t kept = 0;
  for (const auto& line : state.host_log) kept += line.size() + HostLog::kLineCost;
  EXPECT_LE(kept, HostLog::kBudgetBytes);
  EXPECT_EQ(calls, state.host_log.size());  // every call until the last kept a line; the last one says why
  EXPECT_EQ(state.host_log.back(),
            "host log: its budget of 16777216 bytes is used up; later lines are dropped");

  state.host_log.push_back("fs: open save:/x (0 bytes, mode 1)");
  EXPECT_EQ(state.host_log.size(), calls);
  EXPECT_EQ(state.host_log.dropped(), 2u);
}

}  // namespace
}  // namespace qv::boot

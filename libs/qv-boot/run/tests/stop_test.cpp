/*
 * Checks how a stopped guest run is described and how guest memory is laid out before one. A Stop
 * value is turned into a sentence for people and into JSON that must parse back to an equal value,
 * and a RunReport embeds that same stop in both its summary line and its JSON. The layout test
 * feeds module images of chosen sizes to the planner and checks the resulting addresses. Each test
 * builds its own input, so they share no state and can run in any order.
 */
#include "qv-boot/run/run.h"

#include <gtest/gtest.h>

#include "qv-boot/run/stop.h"

namespace {

using namespace qv::boot;
using namespace qv::boot::stops;

TEST(Stop, ReasonTexts) {
  struct Case {
    Stop stop;
    std::string text;
  };
  // LeftText pads its word to 16 hex digits and Unsupported to 8. Blocked reports its third field,
  // the address it was called from (0x1234), not the pc 0x5000.
  const Case cases[] = {
      {EntryReturned{}, "the entry function returned"},
      {LeftText{0x1000, 0xffc, std::nullopt, std::nullopt},
       "left the text segment at 0x1000 (from 0xffc), outside the module image"},
      {LeftText{0x2000, 0x10, "rodata", 0x1f},
       "left the text segment at 0x2000 (from 0x10), inside rodata, holding 0x000000000000001f"},
      {Unsupported{0x40, 0x1f}, "unsupported instruction 0x0000001f at 0x40"},
      {Fault{0x88, "guest read of 8 bytes at 0xdead outside guest memory"},
       "guest read of 8 bytes at 0xdead outside guest memory at 0x88"},
      {Halted{0x90, "brk #0"}, "guest halted at 0x90: brk #0"},
      {StepBudget{}, "instruction budget exhausted"},
      {DispatchBudget{}, "dispatch budget exhausted"},
      {Deadlock{"thread 1 waits on mutex 0x10"}, "deadlock: every guest thread is waiting (thread 1 waits on mutex 0x10)"},
      {AllThreadsExited{}, "every guest thread exited"},
      {Cancelled{}, "cancelled by the user"},
      {SpinLimit{0xabc}, "no control-flow exit from the block set at 0xabc within the per-entry budget"},
      {Blocked{"nn::os::Foo", 0x5000, 0x1234, {}}, "called nn::os::Foo at 0x1234, which the runtime does not implement"},
      {HostFault{"malloc", 0x44, "out of memory"}, "host malloc failed at 0x44: out of memory"},
  };
  for (const auto& c : cases) EXPECT_EQ(stop_reason_text(c.stop), c.text);
}

TEST(Stop, JsonFormRoundTripsWithExactIntegers) {
  EXPECT_EQ(stop_to_json(Cancelled{}).value(), R"({"kind":"cancelled"})");
  EXPECT_EQ(stop_to_json(LeftText{0x1000, 0xffc, std::nullopt, std::nullopt}).value(),
            R"({"kind":"left_text","pc":4096,"from":4092,"segment":null,"word":null})");
  // These integers exceed what a double holds exactly: 0x8000000000000001 would come back as
  // 9223372036854775808 instead of ending in 809. It also overflows a signed 64-bit integer, so
  // both writer and parser must keep full unsigned values.
  const Blocked blocked{"nn::fs::MountRom", 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFF0,
                        {0, 1, 0x8000000000000001, 4, 5, 6, 7, 0xFFFFFFFFFFFFFFFF}};
  EXPECT_EQ(stop_to_json(blocked).value(),
            R"({"kind":"blocked","import":"nn::fs::MountRom","pc":18446744073709551615,"from":18446744073709551600,)"
            R"("args":[0,1,9223372036854775809,4,5,6,7,18446744073709551615]})");
  const Stop all[] = {EntryReturned{}, LeftText{1, 2, "data", 0xFFFFFFFFFFFFFFFE}, Unsupported{3, 0xFFFFFFFF},
                      Fault{4, "f"}, Halted{5, "r"}, StepBudget{}, DispatchBudget{}, Deadlock{"w"},
                      AllThreadsExited{}, Cancelled{}, SpinLimit{6}, blocked, HostFault{"h", 7, "m"}};
  for (const Stop& s : all) {
    const std::string text = stop_to_json(s).value();
    auto back = stop_from_json(text);
    // The assertion ends the test on a parse failure, so the next line never dereferences an empty
    // result.
    ASSERT_TRUE(back) << text << ": " << back.error().text();
    EXPECT_EQ(*back, s) << text;
  }
  EXPECT_FALSE(stop_from_json(R"({"kind":"exploded"})"));
  EXPECT_FALSE(stop_from_json(R"({"pc":1})"));
  // Besides holding two args instead of eight, this object lacks import, pc and from.
  EXPECT_FALSE(stop_from_json(R"({"kind":"blocked","args":[1,2]})"));
}

TEST(RunReport, LineAndKeys) {
  RunReport r;
  r.steps = 1200;
  r.dispatches = 31;
  r.distinct_functions = 9;
  r.stop = StepBudget{};
  r.hot = {{0x40, 2, 30}};
  r.proc_slots = {{0x1000, "nvnDeviceInitialize"}};
  EXPECT_EQ(run_report_line(r),
            "1200 instructions, 31 function entries, 9 distinct functions, stopped because instruction budget exhausted");
  qv::json::Writer w;
  write(w, r);
  const std::string text = std::move(w).finish().value();
  EXPECT_TRUE(text.starts_with(R"({"module":"","entry":0,"steps":1200,)")) << text;
  // Matching across neighbouring keys pins their order as well as their values.
  EXPECT_NE(text.find(R"("stop":{"kind":"step_budget"},"trace":[])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("hot":[{"addr":64,"entries":2,"instructions":30}],"externals":[])"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(R"("resolved":[],"proc_slots":[[4096,"nvnDeviceInitialize"]]})")) << text;
}

ModuleImage image(uint64_t text, uint64_t rodata, uint64_t data, std::optional<uint64_t> bss_end) {
  ModuleImage m = new_module_image("m", qv::Bytes(text), qv::Bytes(rodata), qv::Bytes(data));
  m.bss_end = bss_end;
  return m;
}

TEST(GuestLayout, RegionsAndSizes) {
  // bss below the data end: the extent is the data end.
  const ModuleImage main = image(0x1800, 0x100, 0x200, 0x10);
  EXPECT_EQ(module_extent(main), main.data_base + 0x200);
  auto l = plan_guest_layout(main, {}, 0xFF, 0x10000);
  // Adding 0xFFF before dividing rounds the module's end up to the next page.
  EXPECT_EQ(l.host_table, (main.data_base + 0x200 + 0xFFF) / 0x1000 * 0x1000);  // 4 KiB without extra modules
  EXPECT_EQ(l.host_table_bytes, 0x11000u);
  // Entries take 16 bytes, so 0xFF of them plus the trap entry fill exactly 0x1000 bytes.
  EXPECT_EQ(l.trap_address, l.host_table + 16 * 0xFF);
  EXPECT_EQ(l.runtime_slots, l.trap_address + 16);
  // The stack pointer starts 0x100 below the end of the 1 MiB that follows the table.
  EXPECT_EQ(l.initial_sp, l.host_table + 0x11000 + 0xFFF00);
  // One entry more moves the runtime slots to offset 0x1010, and the table grows by a whole page.
  EXPECT_EQ(plan_guest_layout(main, {}, 0x100, 0).host_table_bytes, 0x12000u);

  // Extra modules on 1 MiB boundaries; the arena's end rounds up to a page.
  const ModuleImage big = image(0x1000, 0, 0x1000, 0x300000);
  auto e = plan_guest_layout(main, {big, big}, 3, 0x1234);
  ASSERT_EQ(e.extra_bases.size(), 2u);
  EXPECT_EQ(e.extra_bases[0], 0x100000u);
  // The first extra module ends at 0x100000 + 0x300000, already on a boundary, so the next follows
  // without a gap.
  EXPECT_EQ(e.extra_bases[1], 0x400000u);
  EXPECT_EQ(e.host_table, 0x700000u);
  EXPECT_EQ(e.arena_base, e.host_table + e.host_table_bytes + 0x100000);
  EXPECT_EQ(e.memory_bytes % 0x1000, 0u);
  // The arena size 0x1234 rounds up to 0x2000.
  EXPECT_EQ(e.memory_bytes, e.arena_base + 0x2000);
}

}  // namespace

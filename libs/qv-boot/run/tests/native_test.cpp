// The native bridges with hand-written native functions (host C++ taking the
// Cpu block as lifted C does), and the run diagnostics that need no guest code.

#include "qv-boot/hle/host_state.h"
#include "qv-boot/run/native.h"

#include <gtest/gtest.h>

#include <cstring>

#include "qv-boot/run/trace.h"
#include "qv-lift/scan.h"

namespace qv::boot {
namespace {

// Runs small host functions through the native bridges on a fresh interpreter, then checks the
// outcome they give and the registers, steps and memory they leave. A native function takes its
// instruction count off the budget, works on its own Cpu block and sets pc, and it returns 0 when
// it halts or makes a supervisor call. The bridge turns the spent budget into interpreter steps
// and copies state back, except in a checked run, which reports its results apart. The comparison
// tests hold a native function against the interpreter over the same text. The last tests feed the
// run diagnostics directly, with no native function involved.
constexpr uint64_t kNativeMemory = 0x10000;

// Builds a new interpreter per call, so registers, steps and memory start at zero. The tests lean
// on that: a counter register raised once must read 1, and untouched guest bytes must read 0.
lift::Interpreter machine() {
  auto interp = lift::Interpreter::create(kNativeMemory);
  EXPECT_TRUE(interp) << interp.error().text();
  if (interp) own_host(*interp);
  return std::move(*interp);
}

// Native functions: each charges its instructions first, as an emitted segment does.
int go_to_0x200(NativeCpu* cpu) {
  cpu->budget -= 2;
  cpu->x[1] += 1;
  cpu->pc = 0x200;
  return 1;
}
int go_to_0x300(NativeCpu* cpu) {
  cpu->budget -= 3;
  cpu->x[2] += 1;
  cpu->pc = 0x300;
  return 1;
}
// Both addresses lie far beyond the 64 KiB of guest memory. A failed read doesn't end the
// function, so the second one fails too and the bridge has to keep the first fault.
int read_twice_outside(NativeCpu* cpu) {
  cpu->x[0] = cpu->mem_read(cpu->mem_ctx, 0x7000000000, 8);
  cpu->x[1] = cpu->mem_read(cpu->mem_ctx, 0x8000000000, 4);
  cpu->pc = cpu->x[30];
  return 1;
}
int halt_long(NativeCpu* cpu) {
  cpu->halted = 1;
  // Fills the whole buffer and leaves no terminating zero, so whoever reads the reason must stop
  // at the buffer's size.
  std::memset(cpu->halt_reason, 'h', sizeof cpu->halt_reason);
  return 0;
}
// Charges more than a small budget holds: a budget of 4 ends at -6.
int overspend(NativeCpu* cpu) {
  cpu->budget -= 10;  // ends below zero
  cpu->pc = 0x500;
  return 1;
}
int supervisor_call(NativeCpu* cpu) {
  cpu->budget -= 1;
  cpu->svc = 0x26;
  cpu->pc = 0x104;  // past the SVC, as the emitted code leaves it
  return 0;
}
int write_then_read(NativeCpu* cpu) {
  cpu->budget -= 2;
  cpu->mem_write(cpu->mem_ctx, 0x800, 0xA1B2, 2);
  // Starts one byte before the two written bytes and ends one byte after them, so the result mixes
  // captured writes with guest memory.
  cpu->x[0] = cpu->mem_read(cpu->mem_ctx, 0x7FF, 4);
  cpu->pc = 0x40;
  return 1;
}
// Polls the counter while spending budget, as a guest waiting on the system tick.
int poll_counter(NativeCpu* cpu) {
  cpu->x[0] = cpu->counter();
  // Spent between the two polls, so the counter can only move if it takes the budget of the
  // running call into account.
  cpu->budget -= 500;
  cpu->x[1] = cpu->counter();
  cpu->pc = 0x40;
  return 1;
}

TEST(NativeBridge, ChainingFollowsTheTableAndStopsOutsideIt) {
  NativeTable table;
  // 0x300 has no entry, which is what ends a chained run. The first function is handed to
  // call_native directly; the table is consulted for the address it leaves in pc.
  table.functions = {{0x100, go_to_0x200}, {0x200, go_to_0x300}};
  for (bool chain : {true, false}) {
    SCOPED_TRACE(chain);
    table.chain = chain;
    auto interp = machine();
    interp.execution.steps = 10;
    const NativeOutcome outcome = call_native(table, go_to_0x200, interp, 1000);
    EXPECT_TRUE(outcome.is<NativeOutcome::Returned>());
    EXPECT_EQ(interp.cpu.pc, chain ? 0x300u : 0x200u);  // 0x300 is absent from the table
    EXPECT_EQ(interp.cpu.x[1], 1u);
    EXPECT_EQ(interp.cpu.x[2], chain ? 1u : 0u);
    // Chained, both charges count: 10 + 2 + 3 = 15. Unchained, control comes back after the first
    // function: 10 + 2 = 12.
    EXPECT_EQ(interp.execution.steps, chain ? 15u : 12u);
  }
}

TEST(NativeBridge, OutcomesAndWhatTheyLeave) {
  NativeTable none;
  {
    auto interp = machine();
    interp.cpu.x[30] = 0x44;
    const NativeOutcome outcome = call_native(none, read_twice_outside, interp, 100);
    ASSERT_TRUE(outcome.is<lift::MemoryFault>());
    const auto& fault = std::get<lift::MemoryFault>(outcome.value);
    EXPECT_EQ(fault.pc, interp.cpu.pc);
    // The text names the 8-byte read at the first address; the later 4-byte read must not replace
    // it.
    EXPECT_EQ(lift::describe(fault), "guest read of 8 byte(s) at 0x7000000000 is outside guest memory");
  }
  {
    auto interp = machine();
    const NativeOutcome outcome = call_native(none, halt_long, interp, 100);
    ASSERT_TRUE(outcome.is<NativeOutcome::Halted>());
    EXPECT_EQ(std::get<NativeOutcome::Halted>(outcome.value).text, std::string(128, 'h'));
  }
  {
    auto interp = machine();
    interp.execution.steps = 7;
    const NativeOutcome outcome = call_native(none, supervisor_call, interp, 100);
    ASSERT_TRUE(outcome.is<lift::SupervisorCall>());
    // The function left pc at 0x104, one 4-byte instruction past the call. The bridge steps it
    // back, so both the outcome and the interpreter name the SVC itself at 0x100.
    EXPECT_EQ(std::get<lift::SupervisorCall>(outcome.value), (lift::SupervisorCall{0x100, 0x26}));
    EXPECT_EQ(interp.cpu.pc, 0x100u);
    EXPECT_EQ(interp.execution.steps, 8u);
  }
  {
    // 2^64 - 1 reaches native code as 2^63 - 1; a negative remainder counts all of it.
    auto interp = machine();
    call_native(none, overspend, interp, UINT64_MAX);
    EXPECT_EQ(interp.execution.steps, 10u);
    auto small = machine();
    call_native(none, overspend, small, 4);
    // The remainder is 4 - 10 = -6, so the steps rise by the 4 granted and not by the 10 charged.
    EXPECT_EQ(small.execution.steps, 4u);
  }
}

TEST(NativeBridge, RegistersCrossBothWays) {
  NativeTable none;
  auto interp = machine();
  interp.cpu.v[5] = {0x1111, 0x2222};
  interp.cpu.tpidrro = 0x9000;
  interp.cpu.nzcv = 0b0110;
  interp.execution.exclusive_valid = true;
  interp.execution.exclusive_address = 0x880;
  // The unary plus turns the captureless lambda into a plain function pointer, the form in which
  // native functions are passed.
  auto swap = +[](NativeCpu* cpu) {
    std::swap(cpu->v[5][0], cpu->v[5][1]);
    cpu->tpidrro = 1;  // never copied back
    // Carries the exclusive address out through a register that is copied back, which proves that
    // it reached the native side.
    cpu->tpidr = cpu->excl_addr;
    cpu->excl_valid = 0;
    cpu->nzcv = 0b1001;
    return 1;
  };
  call_native(none, swap, interp, 10);
  EXPECT_EQ(interp.cpu.v[5], (lift::VReg{0x2222, 0x1111}));
  EXPECT_EQ(interp.cpu.tpidrro, 0x9000u);
  EXPECT_EQ(interp.cpu.tpidr, 0x880u);
  EXPECT_FALSE(interp.execution.exclusive_valid);
  EXPECT_EQ(interp.cpu.nzcv, 0b1001u);
}

// A native loop that polls the counter must see it move, with or without the
// interpreter's counter callback.
TEST(NativeBridge, CounterMovesDuringANativeCall) {
  NativeTable none;
  auto interp = machine();
  interp.execution.steps = 1000;
  call_native(none, poll_counter, interp, 100000);
  EXPECT_EQ(interp.cpu.x[0], 1000u);
  // 1000 steps before the call plus the 500 spent inside it.
  EXPECT_EQ(interp.cpu.x[1], 1500u);

  interp.execution.steps = 0;
  // The callback works from execution.steps, so the steps must be brought up to date before it is
  // called: 0 * 3 at the first poll, 500 * 3 = 1500 at the second. A stale step count would give 0
  // both times.
  interp.execution.counter = [](lift::Interpreter& i, unsigned) { return i.execution.steps * 3; };
  call_native(none, poll_counter, interp, 100000);
  EXPECT_EQ(interp.cpu.x[0], 0u);
  EXPECT_EQ(interp.cpu.x[1], 1500u);
  EXPECT_EQ(interp.execution.steps, 500u);
  EXPECT_EQ(native_counter(), 0u);  // no call running on this thread
}

TEST(NativeBridge, CheckedRunCapturesWritesAndChangesNothing) {
  auto interp = machine();
  // Marks the bytes on either side of the coming write, so the read shows which bytes come from
  // guest memory.
  interp.machine.memory.data()[0x7FF] = 0x5A;
  interp.machine.memory.data()[0x802] = 0x77;
  interp.cpu.pc = 0x100;
  interp.execution.steps = 3;
  const CheckedNativeRun run = call_native_checked(write_then_read, interp, 50);
  EXPECT_EQ(run.tag, NativeOutcome::kReturned);
  // Little-endian from 0x7FF upwards: 5A from memory, B2 and A1 from the write, 77 from memory.
  EXPECT_EQ(run.cpu.x[0], 0x77A1B25Au);  // the written bytes over guest memory
  EXPECT_EQ(run.writes, (std::map<uint64_t, uint8_t>{{0x800, 0xB2}, {0x801, 0xA1}}));
  EXPECT_EQ(run.consumed, 2u);
  EXPECT_EQ(run.cpu.pc, 0x40u);
  // The run's pc, steps and writes exist only in its result; the interpreter still stands where it
  // was before the call.
  EXPECT_EQ(interp.cpu.pc, 0x100u);
  EXPECT_EQ(interp.execution.steps, 3u);
  EXPECT_EQ(interp.machine.memory.data()[0x800], 0);

  const CheckedNativeRun svc = call_native_checked(supervisor_call, interp, 50);
  EXPECT_EQ(svc.tag, NativeOutcome::kSvc);
  EXPECT_EQ(svc.cpu.pc, 0x100u);
  EXPECT_EQ(interp.cpu.pc, 0x100u);
}

// ---- Comparison runs over one RET at address 0 ----

int ret_and_write_beyond(NativeCpu* cpu) {
  // With no budget left the charge is taken back and the function returns before it writes memory
  // or moves pc, so a call with budget 0 has no effect on either.
  if ((cpu->budget -= 1) < 0) {
    cpu->budget += 1;
    cpu->svc = -2;
    return 1;
  }
  // 16 bytes past the end of guest memory, a write the interpreted RET doesn't make.
  cpu->mem_write(cpu->mem_ctx, kNativeMemory + 0x10, 7, 1);
  cpu->pc = cpu->x[30];
  return 1;
}
int ret_like_the_interpreter(NativeCpu* cpu) {
  cpu->budget -= 1;
  cpu->pc = cpu->x[30];
  return 1;
}

TEST(NativeComparison, DifferencesAndTheFirstOne) {
  auto interp = machine();
  const uint8_t ret[] = {0xc0, 0x03, 0x5f, 0xd6};
  std::memcpy(interp.machine.memory.data(), ret, 4);
  auto scanned = lift::scan_module(ByteSpan(ret, 4), {}, 0, 16, {});
  ASSERT_TRUE(scanned);
  const auto text = lift::DecodedText::build(*scanned);
  // The return address lies outside the 4-byte text, so the RET ends the run as LeftText from 0 to
  // 0x40.
  interp.cpu.x[30] = 0x40;

  uint64_t comparisons = 0;
  auto same = detail::compare_native(interp, ret_like_the_interpreter, text, 100, comparisons);
  EXPECT_FALSE(same.stop);
  EXPECT_EQ(same.outcome, lift::RunOutcome(lift::LeftText{0, 0x40}));
  EXPECT_EQ(interp.cpu.pc, 0x40u);
  EXPECT_EQ(comparisons, 1u);
  EXPECT_FALSE(interp.machine.journal);

  // The agreeing comparison moved pc to 0x40, so it must go back to the entry. The comparison
  // count carries over, which is why the message below says comparison 2.
  interp.cpu.pc = 0;
  auto differs = detail::compare_native(interp, ret_and_write_beyond, text, 100, comparisons);
  ASSERT_TRUE(differs.stop);
  EXPECT_EQ(stop_reason_text(*differs.stop),
            stop_reason_text(stops::Fault{
                .pc = 0,
                .message = "native code differs from the interpreter in the function entered at 0x0 (comparison 2): "
                           "memory 0x10010: native 07 interpreter 00. First difference after 1 instructions, in the "
                           "block at 0x0: memory 0x10010: native 07 interpreter 00"}));
  EXPECT_EQ(interp.cpu.pc, 0u);
  EXPECT_EQ(interp.execution.steps, 1u);  // as the cycle began: only the first comparison's step counts
}

TEST(NativeComparison, RegisterLines) {
  lift::CpuState a, b;
  a.x[3] = 0x10;
  a.v[31] = {1, 2};
  a.sp = 0x20;
  a.pc = 4;
  a.nzcv = 8;
  // The first argument is taken as the native side. Equal registers give no line, and a vector
  // prints its second half first: {1, 2} reads 2:1.
  EXPECT_EQ(detail::diff_cpu_states(a, b),
            (std::vector<std::string>{"x3 native 0x10 interpreter 0x0", "v31 native 2:1 interpreter 0:0",
                                      "sp native 0x20 interpreter 0x0", "pc native 0x4 interpreter 0x0",
                                      "nzcv native 8 interpreter 0"}));
}

// ---- Diagnostics ----

TEST(RunDiagnostics, PeekList) {
  // Entries are hexadecimal. A repeated 0x prefix and one plus sign are accepted; a minus sign, an
  // upper-case 0X and non-hex text drop that entry alone, and the rest of the list still counts.
  EXPECT_EQ(detail::parse_peek_list(" 0x0x1000,+20,-5,zz,0X10,"), (std::vector<uint64_t>{0x1000, 0x20}));
  const struct {
    const char* text;
    std::vector<uint64_t> addresses;
  } cases[] = {
      {"", {}},
      {"ffffffffffffffff, 10000000000000000", {UINT64_MAX}},  // the second overflows
      {"+, -, 0x, ,abc", {0xabc}},
      {"0x+7", {7}},
      {"++7", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::parse_peek_list(c.text), c.addresses) << c.text;
}

TEST(RunDiagnostics, RecentRingKeepsTheLast96) {
  detail::RecentRing ring;
  for (uint64_t i = 0; i < 97; ++i) ring.push(detail::RecentTransfer{i, i + 4, "call"});
  // With these three, 100 records have been pushed into room for 96. The four oldest fall out, so
  // the first line kept is the transfer with i = 4.
  ring.push(detail::RecentHostCall{1, 0x3000, 5, 0x10, {1, 2, 3, 4}});
  ring.push(detail::RecentBlockingCall{9, 0x3000, 6, 7});
  ring.push(std::string("[0x3000] svc:0x26 = 0x0 at 0x88"));
  const auto lines =
      detail::format_recent_records(ring.records(), [](uint32_t i) { return i == 1 ? std::string("host_add") : ""; });
  ASSERT_EQ(lines.size(), 96u);
  EXPECT_EQ(lines.front(), "call 0x4 -> 0x8");
  EXPECT_EQ(lines[93], "[0x3000] host_add(0x1, 0x2, 0x3, 0x4) = 0x5 from 0x10");
  EXPECT_EQ(lines[94], "[0x3000] (0x6, 0x7) blocks");
  EXPECT_EQ(lines[95], "[0x3000] svc:0x26 = 0x0 at 0x88");
}

TEST(RunDiagnostics, WatchLinesStopAfter64Hits) {
  auto interp = machine();
  detail::Watches watches({0x100});
  host(interp).current_thread = 0x3000;
  for (int hit = 0; hit < 65; ++hit) {
    interp.cpu.pc = 0x100;
    // A different return address for each hit keeps the pending returns apart. The logged caller
    // is x30 - 4, so hit 0 shows 0x200.
    interp.cpu.x[30] = 0x204 + 8 * hit;
    watches.on_dispatch(interp);
  }
  ASSERT_EQ(host(interp).host_log.size(), 64u);
  EXPECT_TRUE(host(interp).host_log[0].starts_with("watch 0x100 #1 thread 0x3000: x0 0x0 x1 0x0 x2 0x0 x3 0x0 x4 0x0, "
                                                  "from 0x200; [x0]: 0 0 0 0 0 0"))
      << host(interp).host_log[0];
  // The 65th hit recorded no pending return; the 64th did.
  interp.cpu.pc = 0x204 + 8 * 64;
  watches.on_dispatch(interp);
  EXPECT_EQ(host(interp).host_log.size(), 64u);
  interp.cpu.pc = 0x204 + 8 * 63;
  interp.cpu.x[0] = kNativeMemory - 8;  // [x0] does not fit
  watches.on_dispatch(interp);
  ASSERT_EQ(host(interp).host_log.size(), 65u);
  EXPECT_EQ(host(interp).host_log.back(), "watch 0x100 returned x0 0xfff8 x1 0x0; [x0]: -; [[x0+8]]: 0 0 0 0 0 0");
}

TEST(RunDiagnostics, ProcSlotsPointAtRunTimeHostFunctions) {
  auto interp = machine();
  // Function addresses lie 16 bytes apart from here, in the order of the names: r is the first and
  // r + 16 the second.
  const uint64_t r = 0x8010;
  const std::vector<std::string> names = {"nvnDeviceBuilderSetDefaults", "nvnQueueFinish"};
  auto put = [&](uint64_t at, uint64_t value) { std::memcpy(interp.machine.memory.data() + at, &value, 8); };
  put(0x1000, r + 16);      // the second function
  put(0x1008, r + 8);       // not on a slot
  put(0x1010, r + 32);      // beyond the functions created
  put(0x1018, r);           // the first
  put(0x2000, r);           // past the scanned range
  // The end is exclusive: 0x2000 holds a valid function address and still isn't reported.
  EXPECT_EQ(detail::find_proc_slots(interp.machine.memory, 0x1000, 0x2000, r, names),
            (std::vector<ProcSlot>{{0x1000, "nvnQueueFinish"}, {0x1018, "nvnDeviceBuilderSetDefaults"}}));
}

// The search reads a module's data and no more than the first mebibyte of its bss.
TEST(RunDiagnostics, SlotSearchRangeBoundsTheBss) {
  struct Case {
    uint64_t data_bytes;
    std::optional<uint64_t> bss_start, bss_end;
    uint64_t base, start, end;
  };
  const Case cases[] = {
      {0x800, std::nullopt, std::nullopt, 0, 0x2000, 0x2800},                 // no bss
      {0x800, 0x2800, 0x3000, 0, 0x2000, 0x3000},                            // a small bss, whole
      {0x800, 0x2800, 0x2800 + (uint64_t{512} << 20), 0, 0x2000, 0x102800},  // a vast bss, its first MiB
      {0x800, 0x2400, 0x2600, 0, 0x2000, 0x2800},                            // bss inside the data bytes
      {0x800, 0x2800, 0x2000, 0, 0x2000, 0x2800},                            // an inverted bss reads as none
      {0x800, 0x2800, 0x3000, 0x400000, 0x402000, 0x403000},                 // an extra module at its base
      // Damaged offsets: a bss far past the data, or one whose end wraps, reads at most a MiB past the data.
      {0x800, uint64_t{0x7F} << 32, (uint64_t{0x7F} << 32) + 0x1000, 0, 0x2000, 0x102800},
      {0x800, ~uint64_t{0} - 0x10, ~uint64_t{0}, 0, 0x2000, 0x102800},
      {0x800, ~uint64_t{0} - 0x10000, ~uint64_t{0}, 0, 0x2000, 0x102800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    // Text and rodata of 0x1000 bytes each put the data at 0x2000, so 0x800 data bytes end at
    // 0x2800. One MiB more gives the 0x102800 at which the large and damaged cases stop.
    ModuleImage image = new_module_image("m", Bytes(0x1000), Bytes(0x1000), Bytes(c.data_bytes));
    image.bss_start = c.bss_start;
    image.bss_end = c.bss_end;
    // The image's bss offsets are relative to the module, and the base shifts both ends: with base
    // 0x400000, a bss end of 0x3000 becomes 0x403000.
    const detail::GuestRange range = detail::slot_search_range(image, c.base);
    EXPECT_EQ(range.start, c.start);
    EXPECT_EQ(range.end, c.end);
  }
}

}  // namespace
}  // namespace qv::boot

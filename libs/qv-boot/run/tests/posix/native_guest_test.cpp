// The run driver's guest module lifted with the emitter, compiled by gcc into
// a shared object and run with its functions native: the runs end as the
// interpreter-only runs do, comparison runs find no difference, and a fault
// put into one emitted function is found with its first difference. Also the
// snapshot files of a run.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "qv-boot/run/native.h"
#include "qv-boot/run/run.h"
#include "qv-platform/environment.h"
#include "tests/support/guest/guest_suite.h"
#include "tests/support/guest/native_module.h"
#include "tests/support/guest/run_guest_module.h"

namespace qv::boot {
namespace {

namespace fs = std::filesystem;

bool gcc_available() { return platform::find_program("gcc").has_value(); }

// QV_NATIVE_CHECK for one scope.
class NativeCheck {
 public:
  explicit NativeCheck(std::optional<std::string> value) : saved_(platform::env_text("QV_NATIVE_CHECK")) {
    platform::set_env_text("QV_NATIVE_CHECK", value);
  }
  ~NativeCheck() { platform::set_env_text("QV_NATIVE_CHECK", saved_); }

 private:
  std::optional<std::string> saved_;
};

class NativeGuest : public testing::GuestSuite<NativeGuest> {
 public:
  static testing::GuestSource guest_source() { return {"run-guest", std::string(testing::kRunGuestSource)}; }

 protected:
  void SetUp() override {
    if (!gcc_available()) GTEST_SKIP() << "gcc missing";
    GuestSuite::SetUp();
    registry_ = testing::run_guest_registry();
  }

  NativeModule native(const testing::NativeBuildOptions& build = {}) {
    auto library = testing::build_native_module("run-guest", image(), build);
    EXPECT_TRUE(library) << library.error().text();
    auto module = load_native_module(*library, testing::kNativeModuleName);
    EXPECT_TRUE(module) << module.error().text();
    return module ? std::move(*module) : NativeModule{};
  }

  static RunOptions options_for(std::string_view entry, uint64_t step_budget = testing::kGuestStepBudget) {
    RunOptions o = GuestSuite::options_for(entry);
    o.step_budget = step_budget;
    return o;
  }
};

struct NativeEntry {
  const char* name;
  uint64_t step_budget;
};
constexpr NativeEntry kEntries[] = {{"nnMain", 50'000'000},     {"tail_call", 1'000'000}, {"call_missing", 1'000'000},
                              {"tick_forever", 5'000},     {"spin", 50'000'000},     {"jump_to_rodata", 1'000'000},
                              {"fault", 1'000'000}};

// A native call reports its transfers from the address it was entered at, the
// interpreter from the instruction that branched: the stop without its source.
Stop without_source(Stop stop) {
  std::visit([](auto& s) {
    if constexpr (requires { s.from; }) s.from = 0;
  }, stop);
  return stop;
}

std::vector<std::pair<std::string, uint64_t>> calls_by_name(const RunReport& r) {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& c : r.import_calls) out.emplace_back(c.name, c.calls);
  return out;
}

// What a native run must give as the interpreter-only run gives it.
void expect_same_run(const RunReport& native, const RunReport& interpreted, bool same_pc_of_fault) {
  if (same_pc_of_fault) {
    EXPECT_EQ(native.stop, interpreted.stop) << stop_reason_text(native.stop) << "\n" << stop_reason_text(interpreted.stop);
    EXPECT_EQ(native.import_calls, interpreted.import_calls);
  } else if (!std::holds_alternative<stops::Fault>(interpreted.stop)) {
    EXPECT_EQ(without_source(native.stop), without_source(interpreted.stop))
        << stop_reason_text(native.stop) << "\n" << stop_reason_text(interpreted.stop);
  } else {
    // Native code notes the fault and goes on to the function's end: same kind and text, not the same pc.
    ASSERT_TRUE(std::holds_alternative<stops::Fault>(native.stop)) << stop_reason_text(native.stop);
    EXPECT_EQ(std::get<stops::Fault>(native.stop).message, std::get<stops::Fault>(interpreted.stop).message);
  }
  EXPECT_EQ(native.phases, interpreted.phases);
  EXPECT_EQ(native.phase, interpreted.phase);
  EXPECT_EQ(native.host_calls, interpreted.host_calls);
  EXPECT_EQ(native.host_log, interpreted.host_log);
  EXPECT_EQ(calls_by_name(native), calls_by_name(interpreted));
  EXPECT_EQ(native.threads, interpreted.threads);
  EXPECT_EQ(native.final_sp, interpreted.final_sp);
}

TEST_F(NativeGuest, NativeRunsEndAsInterpretedRunsDo) {
  NativeCheck off(std::nullopt);
  NativeModule module = native();
  ASSERT_FALSE(module.table.functions.empty());
  for (const auto& e : kEntries) {
    SCOPED_TRACE(e.name);
    RunOptions options = options_for(e.name, e.step_budget);
    const RunReport interpreted = run(options);
    options.native_table = &module.table;
    const RunReport native = run(options);
    expect_same_run(native, interpreted, false);
    EXPECT_GT(native.native_dispatches, 0u);
    EXPECT_EQ(interpreted.native_dispatches, 0u);
    // Whole segments are charged before they run, so a run that ends between
    // segments has counted the interpreter's steps exactly.
    if (std::string_view(e.name) == "nnMain" || std::string_view(e.name) == "tail_call") {
      EXPECT_EQ(native.steps, interpreted.steps);
    }
  }
}

TEST_F(NativeGuest, ComparisonRunsFindNoDifference) {
  NativeCheck on("1");
  NativeModule module = native();
  for (const auto& e : kEntries) {
    SCOPED_TRACE(e.name);
    RunOptions options = options_for(e.name, e.step_budget);
    const RunReport interpreted = run(options);
    options.native_table = &module.table;
    const RunReport checked = run(options);
    // The interpreter's outcome stands in every cycle, so even a fault stops where it does interpreted.
    expect_same_run(checked, interpreted, true);
    EXPECT_EQ(checked.steps, interpreted.steps);
    EXPECT_EQ(checked.dispatches, interpreted.dispatches);
    EXPECT_EQ(checked.native_dispatches, 0u);
  }
}

TEST_F(NativeGuest, AFaultInOneEmittedFunctionIsFound) {
  NativeCheck on("");  // an empty value switches comparisons on
  const uint64_t main = address_of("nnMain");
  uint64_t ret_at = 0;
  testing::NativeBuildOptions build;
  build.edit = [&](std::string& c) {
    // Test-only: nnMain's RET hands back x0 with one bit flipped.
    const size_t at = testing::after_return_of(c, main);
    ASSERT_NE(at, std::string::npos);
    const size_t comment = c.rfind("/* 0x", at);
    ret_at = std::stoull(c.substr(comment + 5, 16), nullptr, 16);
    c.insert(at, "    cpu->x[0] ^= 0x100;\n");
  };
  NativeModule module = native(build);
  ASSERT_NE(ret_at, 0u);
  RunOptions options = options_for("nnMain");
  options.native_table = &module.table;
  const RunReport report = run(options);
  const auto* fault = std::get_if<stops::Fault>(&report.stop);
  ASSERT_NE(fault, nullptr) << stop_reason_text(report.stop);

  static const std::regex kMessage(
      "native code differs from the interpreter in the function entered at 0x([0-9a-f]+) \\(comparison ([0-9]+)\\): "
      "x0 native 0x105 interpreter 0x5\\. First difference after ([0-9]+) instructions, in the block at "
      "0x([0-9a-f]+): x0 native 0x105 interpreter 0x5");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(fault->message, m, kMessage)) << fault->message;
  const uint64_t entered = std::stoull(m[1], nullptr, 16);
  EXPECT_EQ(fault->pc, entered);
  // The last stretch of nnMain, after its final call returned, is straight code up to the RET.
  EXPECT_GT(entered, main);
  EXPECT_LT(entered, ret_at);
  EXPECT_EQ(std::stoull(m[3]), (ret_at - entered) / 4 + 1);
  EXPECT_EQ(std::stoull(m[4], nullptr, 16), entered);
  EXPECT_GT(std::stoull(m[2]), 1u);  // earlier comparisons of the run agreed
  EXPECT_EQ(report.host_log.size(), 3u);  // guest memory and the log are as the interpreter left them
}

// A native function that halts hands its address to the interpreter once; the run goes on.
TEST_F(NativeGuest, NativeHaltFallsBackToTheInterpreterOnce) {
  NativeCheck off(std::nullopt);
  const uint64_t entry = address_of("tail_call");
  testing::NativeBuildOptions build;
  build.edit = [&](std::string& c) {
    // Test-only: tail_call halts before its first instruction.
    const size_t start = c.find(fmt::format("int {}(Cpu *cpu)", lift::function_name(entry)));
    ASSERT_NE(start, std::string::npos);
    const size_t segment = c.find("return 1; }\n", c.find(fmt::format("L_{:x}:", entry), start));
    ASSERT_NE(segment, std::string::npos);
    c.insert(segment + std::string_view("return 1; }\n").size(),
             fmt::format("    qv_halt(cpu, 0x{:x}ULL, \"injected\"); return 0;\n", entry));
  };
  NativeModule module = native(build);
  RunOptions options = options_for("tail_call");
  options.initial_x0 = 41;
  options.entry_queue = {{"again", entry}};
  options.native_table = &module.table;
  const RunReport report = run(options);
  EXPECT_EQ(report.stop, Stop(stops::EntryReturned{})) << stop_reason_text(report.stop);
  EXPECT_EQ(report.native_halts, 2u);  // once per entry: the fallback lasts one dispatch
  EXPECT_EQ(report.host_calls, 2u);
  EXPECT_EQ(report.phases, (std::vector<std::string>{"tail_call", "again"}));
}

std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

TEST_F(NativeGuest, SnapshotFilesAndTrace) {
  const fs::path dir = fs::path(QV_BINARY_DIR) / "qv-boot-snapshot" / fmt::format("{}", ::getpid()) / "deeper";
  std::error_code ec;
  fs::remove_all(dir.parent_path(), ec);
  RunOptions options = options_for("nnMain");
  options.snapshot_at = address_of("nnMain");
  options.snapshot_dir = dir;
  options.trace_entry_limit = 40;
  const RunReport report = run(options);
  EXPECT_EQ(report.stop, Stop(stops::EntryReturned{}));

  const std::string regs = read_text_file(dir / "regs.txt").value();
  ASSERT_TRUE(regs.ends_with("\n"));
  EXPECT_EQ(std::ranges::count(regs, '\n'), 1);
  const auto fields = words_of(regs);
  ASSERT_EQ(fields.size(), 3u + 31 + 32 + 1);
  EXPECT_EQ(fields[0], fmt::format("{:x}", address_of("nnMain")));
  EXPECT_EQ(fields[4 + 29], "fffffffffffffffc");  // x30, the entry's return address
  EXPECT_EQ(fields[3 + 31], "0:0");
  EXPECT_EQ(fields.back(), fmt::format("{:x}", image().text.size()));

  const Bytes mem = read_file(dir / "mem.bin").value();
  ASSERT_EQ(mem.size() % (8 + 4096), 0u);
  ASSERT_GE(mem.size(), 2u * (8 + 4096));
  uint64_t previous = 0;
  for (size_t at = 0; at < mem.size(); at += 8 + 4096) {
    const uint64_t page = load_le<uint64_t>(mem.data() + at);
    EXPECT_EQ(page % 4096, 0u);
    if (at) {
      EXPECT_GT(page, previous);
    }
    previous = page;
    EXPECT_TRUE(std::any_of(mem.begin() + at + 8, mem.begin() + at + 8 + 4096, [](uint8_t b) { return b != 0; }));
  }
  EXPECT_EQ(load_le<uint64_t>(mem.data()), 0u);  // the text's first page
  EXPECT_EQ(std::memcmp(mem.data() + 8, image().text.data(), 64), 0);

  const std::string stubs = read_text_file(dir / "stubs.txt").value();
  std::istringstream lines(stubs);
  std::string first;
  std::getline(lines, first);
  const auto stub = words_of(first);
  ASSERT_EQ(stub.size(), 2u);
  EXPECT_EQ(std::ranges::count(stubs, '\n'), static_cast<long>(image().link.imports.size() + 5));

  const std::string trace = read_text_file(dir / "trace.txt").value();
  EXPECT_EQ(std::ranges::count(trace, '\n'), 40);
  std::istringstream trace_lines(trace);
  std::string line;
  std::getline(trace_lines, line);
  const auto t = words_of(line);
  ASSERT_EQ(t.size(), 3u + 31 + 32);
  EXPECT_EQ(t[0], fields[0]);
  fs::remove_all(dir.parent_path(), ec);
}

TEST_F(NativeGuest, SnapshotIsTakenAtTheFirstReachOnly) {
  const fs::path dir = fs::path(QV_BINARY_DIR) / "qv-boot-snapshot" / fmt::format("twice-{}", ::getpid());
  std::error_code ec;
  fs::remove_all(dir, ec);
  RunOptions options = options_for("tail_call");
  options.initial_x0 = 0x41;
  options.entry_queue = {{"again", address_of("tail_call")}};  // x0 is 0 at the second reach
  options.snapshot_at = address_of("tail_call");
  options.snapshot_dir = dir;
  const RunReport report = run(options);
  EXPECT_EQ(report.phases.size(), 2u);
  EXPECT_EQ(words_of(read_text_file(dir / "regs.txt").value()).at(3), "41");
  // Every instruction from the first reach on, both entries' included.
  EXPECT_EQ(static_cast<uint64_t>(std::ranges::count(read_text_file(dir / "trace.txt").value(), '\n')), report.steps);
  fs::remove_all(dir, ec);
}

TEST_F(NativeGuest, SnapshotFolderThatCannotBeMade) {
  const fs::path blocker = fs::path(QV_BINARY_DIR) / fmt::format("qv-boot-snapshot-file-{}", ::getpid());
  ASSERT_TRUE(write_file_atomic(blocker, std::string_view("not a folder")));
  RunOptions options = options_for("nnMain");
  options.snapshot_at = address_of("nnMain");
  options.snapshot_dir = blocker / "snap";
  auto report = run_module(image(), options, registry_);
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().text().starts_with("writing the snapshot: ")) << report.error().text();
  std::error_code ec;
  fs::remove(blocker, ec);
}

TEST_F(NativeGuest, ReportListsOfARun) {
  RunOptions options = options_for("nnMain");
  options.trace_line_limit = 3;
  options.watch_addresses = {address_of("tail_call"), address_of("nnMain")};
  const RunReport report = run(options);
  EXPECT_EQ(report.trace.size(), 3u);
  EXPECT_TRUE(report.trace[0].starts_with("call 0x")) << report.trace[0];
  ASSERT_FALSE(report.recent.empty());
  EXPECT_TRUE(std::ranges::any_of(report.recent, [](const std::string& r) {
    return r.find("host_add(0x2, 0x3, ") != std::string::npos && r.ends_with(r.substr(r.find(" from 0x")));
  }));
  EXPECT_TRUE(std::ranges::any_of(report.recent, [](const std::string& r) { return r.ends_with(" blocks"); }));
  ASSERT_GE(report.host_log.size(), 4u);
  EXPECT_TRUE(report.host_log[0].starts_with(fmt::format("watch {:#x} #1 thread 0x", address_of("nnMain"))))
      << report.host_log[0];
}

// The native bridges' builds lift as the pipeline does: a function of 400 calls, each return
// point a candidate start, is emitted once, not once more for every call before it (40 MB of C).
TEST(NativeLift, AFunctionOf400CallsStaysUnderAMegabyteOfC) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << testing::kGuestToolsMissing;
  constexpr std::string_view kSource = R"(
static volatile int sink;
__attribute__((noinline)) static int step(int x) { sink = x; return x * 3 + 1; }
#define TEN x = step(x + 1); x = step(x ^ 2); x = step(x + 3); x = step(x ^ 4); x = step(x + 5); \
            x = step(x ^ 6); x = step(x + 7); x = step(x ^ 8); x = step(x + 9); x = step(x ^ 10);
#define HUNDRED TEN TEN TEN TEN TEN TEN TEN TEN TEN TEN
int many_calls(int x) {
  HUNDRED HUNDRED HUNDRED HUNDRED
  return x + 1;
}
)";
  auto module = testing::build_guest_module("native-400-calls", kSource);
  ASSERT_TRUE(module) << module.error().text();
  auto image = load_module_dir(module->dir);
  ASSERT_TRUE(image) << image.error().text();
  const auto functions = testing::lift_functions(*image);
  const auto c = lift::emit_c_module(testing::kNativeModuleName, functions);
  ASSERT_TRUE(c) << c.error().text();
  size_t calls = 0;
  for (const auto& fn : functions)
    for (const auto& b : fn.blocks)
      for (const auto& si : b.instructions) calls += si.instruction.kind == lift::Kind::Bl;
  EXPECT_EQ(calls, 400u);  // every call emitted once
  EXPECT_LT(c->size(), size_t{1} << 20);
}

}  // namespace
}  // namespace qv::boot

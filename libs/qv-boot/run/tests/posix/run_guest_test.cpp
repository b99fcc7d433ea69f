// run_module over real guest code: modules built from C by the guest test kit
// call host functions the test registers, start a second guest thread, wait,
// spin, fault and jump out of their text; each run ends in one Stop.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"
#include "qv-boot/run/native.h"
#include "qv-core/json.h"
#include "qv-core/utf8.h"
#include "tests/support/child_process.h"
#include "tests/support/guest/guest_suite.h"
#include "tests/support/guest/run_guest_module.h"

namespace qv::boot {
namespace {

using testing::kRunGuestSource;

class RunGuest : public testing::GuestSuite<RunGuest> {
 public:
  static testing::GuestSource guest_source() { return {"run-guest", std::string(kRunGuestSource)}; }

 protected:
  void SetUp() override {
    GuestSuite::SetUp();
    registry_ = testing::run_guest_registry();
  }
};

TEST_F(RunGuest, MainCallsImportsStartsAThreadAndReturns) {
  auto report = run_module(image(), options_for("nnMain"), registry_);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->stop, Stop(stops::EntryReturned{})) << stop_reason_text(report->stop);
  EXPECT_EQ(report->phases, std::vector<std::string>{"nnMain"});
  EXPECT_EQ(report->phase, "nnMain");
  EXPECT_EQ(report->threads, 2u);
  EXPECT_GE(report->switches, 2u);
  EXPECT_EQ(report->host_calls, 6u);  // add, record, start, wait, the worker's record, record
  EXPECT_EQ(report->import_count, image().link.imports.size());
  EXPECT_EQ(report->host_implemented, registry_.size());
  ASSERT_EQ(report->host_log.size(), 3u);
  EXPECT_TRUE(report->host_log[0].ends_with(": 5"));
  EXPECT_TRUE(report->host_log[1].ends_with(": 7"));
  EXPECT_TRUE(report->host_log[2].ends_with(": 100"));
  EXPECT_NE(report->host_log[0].substr(0, report->host_log[0].find(':')),
            report->host_log[1].substr(0, report->host_log[1].find(':')));

  std::vector<std::pair<std::string, uint64_t>> calls;
  for (const auto& c : report->import_calls) calls.emplace_back(c.name, c.calls);
  const std::vector<std::pair<std::string, uint64_t>> expected = {
      {"host_add", 1}, {"host_record", 3}, {"host_start_thread", 1}, {"host_wait_flag", 1}};
  EXPECT_EQ(calls, expected);
  EXPECT_GE(report->dispatches, 4u);
  EXPECT_GE(report->distinct_functions, 2u);
}

TEST_F(RunGuest, EntryTailCallIntoAnImportReturnsFromTheEntry) {
  RunOptions options = options_for("tail_call");
  options.initial_x0 = 41;
  auto report = run_module(image(), options, registry_);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->stop, Stop(stops::EntryReturned{})) << stop_reason_text(report->stop);
  EXPECT_EQ(report->host_calls, 1u);
}

TEST_F(RunGuest, EntryQueueRunsInOrder) {
  RunOptions options = options_for("tail_call");
  options.entry_queue = {{"again", address_of("tail_call")}};
  auto report = run_module(image(), options, registry_);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->stop, Stop(stops::EntryReturned{}));
  EXPECT_EQ(report->phases, (std::vector<std::string>{"tail_call", "again"}));
  EXPECT_EQ(report->host_calls, 2u);
}

TEST_F(RunGuest, StopsOfTheRun) {
  struct Case {
    const char* entry;
    uint64_t step_budget;
    std::string kind;
    std::string text_part;
  };
  const Case cases[] = {
      {"call_missing", 1'000'000, "blocked", "called host_missing at 0x"},
      {"tick_forever", 5'000, "step_budget", "instruction budget exhausted"},
      {"spin", 50'000'000, "spin_limit", "no control-flow exit from the block set at 0x"},
      {"fault", 1'000'000, "fault", "outside"},
      {"jump_to_rodata", 1'000'000, "left_text", ", inside rodata, holding 0x1122334455667788"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    RunOptions options = options_for(c.entry);
    options.step_budget = c.step_budget;
    auto report = run_module(image(), options, registry_);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(stop_kind_name(report->stop), c.kind) << stop_reason_text(report->stop);
    EXPECT_NE(stop_reason_text(report->stop).find(c.text_part), std::string::npos) << stop_reason_text(report->stop);
  }
}

// Cycles the run serves inside the interpreter's run (host calls, calls and returns between
// block sets) count exactly what cycles between runs count. A native table, even an empty one,
// keeps every cycle between runs, so the two reports must be the same text, for runs that end
// in each way the quick cycles meet: threads, an entry queue, a block, the step and dispatch
// budgets at their edge, a preset cancel flag (read on cycle 4096), a spin and a fault. The
// host call of tick_forever takes six steps (its call, the stub's four, the branch back) and two
// dispatches (the stub, the return): the budgets end it at every one of them, so also inside
// the cycles a recorded call runs at once.
TEST_F(RunGuest, CyclesServedInsideARunReportWhatCyclesBetweenRunsReport) {
  struct Case {
    const char* entry;
    uint64_t step_budget = UINT64_MAX, dispatch_budget = UINT64_MAX;
    bool cancelled = false;
  };
  const Case cases[] = {
      {"nnMain"},
      {"tail_call"},
      {"call_missing"},
      {"tick_forever", 5'000},
      {"tick_forever", 5'001},
      {"tick_forever", 5'002},
      {"tick_forever", 5'003},
      {"tick_forever", 5'004},
      {"tick_forever", 5'005},
      {"tick_forever", UINT64_MAX, 776},
      {"tick_forever", UINT64_MAX, 777},
      {"tick_forever", UINT64_MAX, UINT64_MAX, true},
      {"spin", 5'000'000},
      {"fault"},
      {"jump_to_rodata"},
  };
  const NativeTable no_native_code;
  auto report_text = [&](const Case& c, bool between_runs) {
    RunOptions options = options_for(c.entry);
    options.step_budget = c.step_budget;
    options.dispatch_budget = c.dispatch_budget;
    options.trace_line_limit = 100'000;
    options.entry_queue = {{"again", address_of("tail_call")}};
    options.progress = std::make_shared<std::atomic<uint64_t>>(0);
    if (c.cancelled) options.cancel = std::make_shared<std::atomic<bool>>(true);
    if (between_runs) options.native_table = &no_native_code;
    auto report = run_module(image(), options, registry_);
    EXPECT_TRUE(report) << report.error().text();
    if (!report) return std::string();
    json::Writer w;
    write(w, *report);
    return fmt::format("{} progress {}", std::move(w).finish().value_or(""), options.progress->load());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} budget {} dispatches {}", c.entry, c.step_budget, c.dispatch_budget));
    EXPECT_EQ(report_text(c, false), report_text(c, true));
  }
}

TEST_F(RunGuest, UnknownImportKeepsItsArguments) {
  auto report = run_module(image(), options_for("call_missing"), registry_);
  ASSERT_TRUE(report) << report.error().text();
  const auto* blocked = std::get_if<stops::Blocked>(&report->stop);
  ASSERT_NE(blocked, nullptr) << stop_reason_text(report->stop);
  EXPECT_EQ(blocked->import, "host_missing");
  EXPECT_EQ(blocked->args, (std::array<uint64_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_LT(blocked->from, image().text.size());  // the PLT stub's branch
}

// The cancel flag is set from another host thread once the run has begun; the
// run must see it both while guest code keeps calling the host and while its
// only thread sleeps in a timed wait that never ends.
TEST_F(RunGuest, CancelFromAnotherThreadStopsTheRun) {
  for (const char* entry : {"tick_forever", "wait_forever"}) {
    SCOPED_TRACE(entry);
    RunOptions options = options_for(entry);
    options.step_budget = UINT64_MAX;
    options.cancel = std::make_shared<std::atomic<bool>>(false);
    options.progress = std::make_shared<std::atomic<uint64_t>>(0);
    std::thread canceller([cancel = options.cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cancel->store(true);
    });
    auto report = run_module(image(), options, registry_);
    canceller.join();
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->stop, Stop(stops::Cancelled{})) << stop_reason_text(report->stop);
  }
}

TEST_F(RunGuest, EntryOutsideTheTextIsRefused) {
  for (uint64_t entry : {uint64_t{image().text.size()}, uint64_t{2}}) {
    RunOptions options = options_for("nnMain");
    options.first_entry = entry;
    auto report = run_module(image(), options, registry_);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().text(), fmt::format("entry {:#x} is not inside the text segment", entry));
  }
  RunOptions last = options_for("nnMain");
  last.first_entry = image().text.size() - 4;
  last.step_budget = 1000;
  EXPECT_TRUE(run_module(image(), last, registry_));
}

// Modules built for one test each: calls and addresses that start-up must bind.
constexpr std::string_view kLinkGuestSource = R"(
extern void host_record(long value);

__attribute__((noinline)) long twice(long v) { return 2 * v; }
long self_call(long v) {
  host_record(twice(v) + 1);
  return 0;
}

// Served functions taken as data only: an initialised pointer (ABS64) and one loaded from the GOT (GLOB_DAT).
extern long host_add(long a, long b);
extern long host_sub(long a, long b);
extern long weak_missing(long, long) __attribute__((weak));
long (*volatile data_pointer)(long, long) = host_add;
long (*volatile code_pointer)(long, long);
long pointer_calls(long v) {
  code_pointer = host_sub;
  host_record(data_pointer(v, 1));
  host_record(code_pointer(v, 1));
  long (*volatile missing)(long, long) = weak_missing;
  host_record(missing == 0);
  return 0;
}

extern long host_gone(void);
long call_gone(void) { return host_gone() + 1; }
)";

void sub(HleResult& r, lift::Interpreter& interp) { r = HleResult::Ok{interp.cpu.x[0] - interp.cpu.x[1]}; }

Result<testing::GuestProgram> link_guest() {
  auto program = QV_TRY(testing::GuestProgram::load("run-link-guest", kLinkGuestSource));
  program.serve("host_record", testing::record, "logs the value");
  program.serve("host_add", testing::add, "adds");
  program.serve("host_sub", sub, "subtracts");
  return program;
}

bool imports_name(const ModuleImage& image, std::string_view name) {
  return std::ranges::any_of(image.link.imports, [&](const ImportSlot& i) { return i.name == name; });
}

// Without -Bsymbolic the call to the module's own export goes through its PLT.
TEST(RunLink, PltCallToTheModulesOwnExportRunsThatExport) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << testing::kGuestToolsMissing;
  auto program = link_guest();
  ASSERT_TRUE(program) << program.error().text();
  ASSERT_TRUE(imports_name(program->image, "twice"));
  ASSERT_TRUE(testing::export_address(program->image, "twice"));
  for (uint64_t v : {uint64_t{20}, uint64_t{7}}) {
    auto options = program->options("self_call");
    ASSERT_TRUE(options) << options.error().text();
    options->initial_x0 = v;
    auto report = program->run(*options);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(testing::stop_text(*report), "");
    ASSERT_EQ(report->host_log.size(), 1u);
    EXPECT_TRUE(report->host_log[0].ends_with(fmt::format(": {}", 2 * v + 1))) << report->host_log[0];
    EXPECT_FALSE(std::ranges::any_of(report->import_calls, [](const auto& c) { return c.name == "twice"; }));
  }
}

TEST(RunLink, AServedFunctionsAddressTakenAsDataCallsItsHandler) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << testing::kGuestToolsMissing;
  auto program = link_guest();
  ASSERT_TRUE(program) << program.error().text();
  for (const char* name : {"host_add", "host_sub"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(imports_name(program->image, name));
    EXPECT_TRUE(std::ranges::any_of(program->image.link.symbol_relocations, [&](const auto& r) { return r.name == name; }));
  }
  auto options = program->options("pointer_calls");
  ASSERT_TRUE(options) << options.error().text();
  options->initial_x0 = 40;
  auto report = program->run(*options);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(testing::stop_text(*report), "");
  ASSERT_EQ(report->host_log.size(), 3u);
  const char* ends[] = {": 41", ": 39", ": 1"};
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(report->host_log[i].ends_with(ends[i])) << report->host_log[i];
  std::vector<std::pair<std::string, uint64_t>> calls;
  for (const auto& c : report->import_calls) calls.emplace_back(c.name, c.calls);
  const std::vector<std::pair<std::string, uint64_t>> expected = {{"host_add", 1}, {"host_record", 3}, {"host_sub", 1}};
  EXPECT_EQ(calls, expected);
}

// A second module whose export the main module imports and which calls its own export through its PLT.
constexpr std::string_view kExtraModuleSource = R"(
__attribute__((noinline)) long triple(long v) { return 3 * v; }
long extra_entry(long v) { return triple(v) + 2; }
)";
constexpr std::string_view kUsesExtraSource = R"(
extern long extra_entry(long v);
extern void host_record(long value);
long use_extra(long v) {
  host_record(extra_entry(v));
  return 0;
}
)";

TEST(RunLink, ImportsOfEveryModuleBindToLoadedDefinitions) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << testing::kGuestToolsMissing;
  auto extra = testing::load_guest_module("run-link-extra", kExtraModuleSource);
  ASSERT_TRUE(extra) << extra.error().text();
  ASSERT_TRUE(imports_name(*extra, "triple"));
  auto program = testing::GuestProgram::load("run-link-uses-extra", kUsesExtraSource);
  ASSERT_TRUE(program) << program.error().text();
  program->serve("host_record", testing::record, "logs the value");
  for (uint64_t v : {uint64_t{5}, uint64_t{13}}) {
    auto options = program->options("use_extra");
    ASSERT_TRUE(options) << options.error().text();
    options->extra_modules = {*extra};
    options->initial_x0 = v;
    auto report = program->run(*options);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(testing::stop_text(*report), "");
    ASSERT_EQ(report->host_log.size(), 1u);
    EXPECT_TRUE(report->host_log[0].ends_with(fmt::format(": {}", 3 * v + 2))) << report->host_log[0];
  }
}

// A string table mutated after the link: the import's name reaches every text escaped.
TEST(RunLink, AMutatedImportNameIsShownEscaped) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << testing::kGuestToolsMissing;
  auto program = link_guest();
  ASSERT_TRUE(program) << program.error().text();
  Bytes rodata = program->image.rodata;
  const std::string_view name("host_gone\0", 10);
  const auto at = std::search(rodata.begin(), rodata.end(), name.begin(), name.end());
  ASSERT_NE(at, rodata.end());
  const std::string_view mutated("h\n\x1bt\xffgone", 9);
  std::copy(mutated.begin(), mutated.end(), at);
  const ModuleImage& old = program->image;
  auto relinked = image_from_segments(old.name, old.text, std::move(rodata), old.data);
  ASSERT_TRUE(relinked) << relinked.error().text();
  program->image = std::move(*relinked);

  auto options = program->options("call_gone");
  ASSERT_TRUE(options) << options.error().text();
  auto report = program->run(*options);
  ASSERT_TRUE(report) << report.error().text();
  const std::string shown = "h\\x0a\\x1bt\xef\xbf\xbdgone";
  const auto* blocked = std::get_if<stops::Blocked>(&report->stop);
  ASSERT_NE(blocked, nullptr) << stop_reason_text(report->stop);
  EXPECT_EQ(blocked->import, shown);
  EXPECT_TRUE(stop_reason_text(report->stop).starts_with("called " + shown + " at 0x")) << stop_reason_text(report->stop);
  EXPECT_TRUE(std::ranges::any_of(report->import_calls, [&](const auto& c) { return c.name == shown; }));

  std::vector<std::string> texts = {stop_reason_text(report->stop), run_report_line(*report)};
  for (const auto& c : report->import_calls) texts.push_back(c.name);
  texts.insert(texts.end(), report->host_log.begin(), report->host_log.end());
  texts.insert(texts.end(), report->recent.begin(), report->recent.end());
  for (const auto& text : texts) {
    EXPECT_TRUE(utf8_valid(text)) << text;
    EXPECT_TRUE(std::ranges::none_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20; })) << text;
  }
}

// Import calls served at their stub inside the interpreter's run: each call sees x16, x17 and the
// step count the interpreted stub leaves, and a slot the guest's host rewrites mid-loop (here to
// a guest function) sends the next calls there. Held against the run whose cycles all lie
// between runs (an empty native table), report and log alike.
constexpr std::string_view kStubGuestSource = R"(
extern long host_probe(long v);
extern void host_record(long value);
long guest_probe(long v) { return v + 1000; }
void probe_loop(long n) {
  long sum = 0;
  for (long i = 0; i < n; ++i) sum += host_probe(i);
  host_record(sum);
}
)";

uint64_t g_redirect_to = 0;  // where the third probe points host_probe's slot; 0: nowhere

void probe(HleResult& r, lift::Interpreter& interp) {
  const auto& cpu = interp.cpu;
  host(interp).host_log.push_back(
      fmt::format("{} x16 {:#x} x17 {:#x} steps {}", cpu.x[0], cpu.x[16], cpu.x[17], interp.execution.steps));
  // x16 is the slot's address as the stub leaves it.
  if (cpu.x[0] == 2 && g_redirect_to) (void)lift::write_guest(interp, cpu.x[16], g_redirect_to, 8);
  r = HleResult::Ok{cpu.x[0]};
}

TEST(RunStub, ACallServedAtItsStubSeesWhatTheInterpretedStubLeaves) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << testing::kGuestToolsMissing;
  auto program = testing::GuestProgram::load("run-stub-guest", kStubGuestSource);
  ASSERT_TRUE(program) << program.error().text();
  program->serve("host_probe", probe, "logs x16, x17 and the step count");
  program->serve("host_record", testing::record, "logs the value");
  auto guest_probe = testing::export_address(program->image, "guest_probe");
  ASSERT_TRUE(guest_probe) << guest_probe.error().text();
  const NativeTable no_native_code;
  struct Case {
    uint64_t redirect_to;
    uint64_t sum;  // of 0..5, the calls from the fourth on answered by guest_probe
  };
  for (const Case& c : {Case{0, 15}, Case{*guest_probe, 15 + 3 * 1000}}) {
    SCOPED_TRACE(c.redirect_to);
    g_redirect_to = c.redirect_to;
    std::vector<std::string> texts;
    for (const bool between_runs : {false, true}) {
      auto options = program->options("probe_loop");
      ASSERT_TRUE(options) << options.error().text();
      options->initial_x0 = 6;
      if (between_runs) options->native_table = &no_native_code;
      auto report = program->run(*options);
      ASSERT_TRUE(report) << report.error().text();
      EXPECT_EQ(testing::stop_text(*report), "");
      ASSERT_EQ(report->host_log.size(), c.redirect_to ? 4u : 7u);
      EXPECT_TRUE(report->host_log.back().ends_with(fmt::format(": {}", c.sum))) << report->host_log.back();
      json::Writer w;
      write(w, *report);
      texts.push_back(std::move(w).finish().value_or(""));
    }
    EXPECT_EQ(texts[0], texts[1]);
  }
  g_redirect_to = 0;
}

// Long stretches without a call: real work over 1 MiB and in registers alone on the only
// thread, a loop that goes nowhere, and a wait on a flag that another thread's work ends.
constexpr std::string_view kLongRunSource = R"(
extern void host_record(unsigned long value);
extern void host_start_thread(void* object, void (*entry)(long), long argument, void* stack_top);

static unsigned char buffer[1 << 20];
static unsigned table[256];
static unsigned keys[1 << 16];
static volatile int flag;

static unsigned long next(unsigned long* s) {
  *s = *s * 6364136223846793005ul + 1442695040888963407ul;
  return *s >> 33;
}

void crc_of_a_mebibyte(void) {
  unsigned long s = 1;
  for (unsigned i = 0; i < sizeof buffer; ++i) buffer[i] = (unsigned char)next(&s);
  for (unsigned n = 0; n < 256; ++n) {
    unsigned c = n;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  unsigned crc = 0xFFFFFFFFu;
  for (unsigned i = 0; i < sizeof buffer; ++i) crc = table[(crc ^ buffer[i]) & 0xFF] ^ (crc >> 8);
  host_record(crc ^ 0xFFFFFFFFu);
}

static void sift(unsigned* a, unsigned start, unsigned end) {
  unsigned root = start;
  while (2 * root + 1 < end) {
    unsigned child = 2 * root + 1;
    if (child + 1 < end && a[child] < a[child + 1]) ++child;
    if (a[root] >= a[child]) return;
    unsigned t = a[root]; a[root] = a[child]; a[child] = t;
    root = child;
  }
}

void block_sort(void) {
  const unsigned n = sizeof keys / sizeof keys[0];
  unsigned long s = 7;
  for (unsigned i = 0; i < n; ++i) keys[i] = (unsigned)next(&s);
  for (unsigned i = n / 2; i-- > 0;) sift(keys, i, n);
  for (unsigned end = n; end-- > 1;) {
    unsigned t = keys[0]; keys[0] = keys[end]; keys[end] = t;
    sift(keys, 0, end);
  }
  unsigned sorted = 1;
  for (unsigned i = 1; i < n; ++i) sorted &= keys[i - 1] <= keys[i];
  host_record(sorted);
}

void wait_for_flag(void) {
  while (flag == 0) {}
}

static unsigned long in_registers(unsigned long n) {
  unsigned long x = 1;
  for (unsigned long i = 0; i < n; ++i) x = (x ^ (x >> 29)) * 0xBF58476D1CE4E5B9ul + i;
  return x;
}

void count_in_registers(void) { host_record(in_registers(1000000)); }

static char worker_stack[4096] __attribute__((aligned(16)));
static long worker_object[8];
static volatile unsigned long handed;

static void late_worker(long n) { handed = in_registers((unsigned long)n) | 1; }

void hand_over(void) {
  host_start_thread(worker_object, late_worker, 1000000, worker_stack + sizeof worker_stack);
  while (handed == 0) {}
  host_record(handed);
}
)";

uint64_t in_registers(uint64_t n) {
  uint64_t x = 1;
  for (uint64_t i = 0; i < n; ++i) x = (x ^ (x >> 29)) * 0xBF58476D1CE4E5B9ull + i;
  return x;
}

uint32_t expected_crc() {
  std::vector<uint8_t> bytes(1 << 20);
  uint64_t s = 1;
  for (auto& b : bytes) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    b = static_cast<uint8_t>(s >> 33);
  }
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return crc ^ 0xFFFFFFFFu;
}

TEST(RunLongStretch, WorkRunsOnAndASpinStops) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << testing::kGuestToolsMissing;
  auto program = testing::GuestProgram::load("run-long-stretch", kLongRunSource, {.cflags = {"-fno-builtin"}});
  ASSERT_TRUE(program) << program.error().text();
  program->serve("host_record", testing::record, "logs the value");
  program->serve("host_start_thread", testing::start_thread, "starts a guest thread");
  struct Case {
    const char* entry;
    std::string kind;
    std::string logged;  // the one host-log line's value, for runs that return
    uint64_t min_steps;  // the stretch is longer than one sole-thread cycle
  };
  const Case cases[] = {
      {"crc_of_a_mebibyte", "entry_returned", fmt::format("{}", expected_crc()), 4'000'000},
      {"block_sort", "entry_returned", "1", 4'000'000},
      // Nothing but registers change, and they never come back: no spin, however long.
      {"count_in_registers", "entry_returned", fmt::format("{}", in_registers(1'000'000)), 3'000'000},
      {"wait_for_flag", "spin_limit", "", 1'048'576},
      // The main thread waits on the flag while the worker's loop runs to its end.
      {"hand_over", "entry_returned", fmt::format("{}", in_registers(1'000'000) | 1), 6'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto options = program->options(c.entry);
    ASSERT_TRUE(options) << options.error().text();
    options->step_budget = 200'000'000;
    auto report = program->run(*options);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(stop_kind_name(report->stop), c.kind) << stop_reason_text(report->stop);
    EXPECT_GE(report->steps, c.min_steps);
    if (c.logged.empty()) {
      EXPECT_TRUE(report->host_log.empty());
      EXPECT_LT(report->steps, 2 * c.min_steps);
    } else {
      ASSERT_EQ(report->host_log.size(), 1u);
      EXPECT_TRUE(report->host_log[0].ends_with(": " + c.logged)) << report->host_log[0];
    }
  }
}

// A run-time host function's address kept in data and in bss, beside a bss of
// nearly 4 GiB (the most its 32-bit header offsets can name) nobody touches.
constexpr std::string_view kVastBssSource = R"(
extern void* host_runtime_function(void);

__attribute__((section(".bss.a_saved"))) void* saved_bss;
__attribute__((section(".bss.z_vast"))) char vast[(4ul << 30) - (1ul << 20)];
void* saved_data = (void*)1;

void keep_slots(void) {
  void* f = host_runtime_function();
  saved_bss = f;
  saved_data = f;
}
)";

void runtime_function(HleResult& r, lift::Interpreter& interp) {
  auto address = interp.hooks.host_functions.host_function_for("host_later");
  r = address ? HleResult(HleResult::Ok{*address}) : hle_error(address.error());
}

TEST(RunReportSlots, SearchFindsSlotsAndLeavesAVastBssUnread) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << testing::kGuestToolsMissing;
  auto program = testing::GuestProgram::load("run-vast-bss", kVastBssSource);
  ASSERT_TRUE(program) << program.error().text();
  program->serve("host_runtime_function", runtime_function, "hands out a run-time host function");
  const uint64_t saved_bss = testing::export_address(program->image, "saved_bss").value_or(0);
  const uint64_t saved_data = testing::export_address(program->image, "saved_data").value_or(0);
  const uint64_t vast = testing::export_address(program->image, "vast").value_or(0);
  ASSERT_LT(saved_bss, vast);
  ASSERT_GE(program->image.bss_end.value_or(0) - program->image.bss_start.value_or(0), uint64_t{512} << 20);
  auto options = program->options("keep_slots");
  ASSERT_TRUE(options) << options.error().text();

  auto report = program->run(*options);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(testing::stop_text(*report), "");
  std::vector<ProcSlot> expected = {{saved_data, "host_later"}, {saved_bss, "host_later"}};
  std::ranges::sort(expected, {}, &ProcSlot::address);
  EXPECT_EQ(report->proc_slots, expected);

  // The whole run with its report, in a child whose peak memory is its own.
  const int code = qv::test::run_in_child({}, [&] {
    auto child = program->run(*options);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const uint64_t peak = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
    if (!child || !testing::entry_returned(*child)) return 2;
    if (peak >= (uint64_t{128} << 20)) {
      std::fprintf(stderr, "peak resident memory %llu bytes\n", static_cast<unsigned long long>(peak));
      return 1;
    }
    return 0;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace qv::boot

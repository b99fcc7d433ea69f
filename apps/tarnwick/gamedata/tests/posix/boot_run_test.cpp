// boot_run over real guest code: small C modules built by the guest test kit,
// a decoded folder and an ExeFS with an sdk made by the NSO writer, run with
// the real registry; each run ends in the stop the test expects, reported
// through the two task steps and last-boot.json.

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "qv-format/nso.h"
#include "tarnwick/gamedata/boot.h"
#include "tarnwick/gamedata/boot_report.h"
#include "tarnwick/tasks/tasks.h"
#include "tests/support/guest/guest_module.h"
#include "tests/support/nso_writer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/command_output.h"

namespace {

using namespace tarnwick;
using namespace qv::boot;
namespace fs = std::filesystem;
using qv::test::read_file_text;
using qv::test::write_file;

// Exports nninitStartup and nnMain; the module entry is hidden.
constexpr std::string_view kEntriesSource = R"(
volatile long seen;
__attribute__((section(".text.qv_entry"), visibility("hidden"))) void entry(void) { seen += 1; }
void nninitStartup(void) { seen += 10; }
void nnMain(void) { seen += 100; }
)";

// Calls a host function for ever: only a budget or the cancel flag ends it.
constexpr std::string_view kLoopSource = R"(
extern unsigned long strlen(const char* s);
volatile unsigned long sink;
__attribute__((section(".text.qv_entry"), visibility("hidden"))) void entry(void) {
  for (;;) sink += strlen("tick");
}
)";

// Calls into the sdk; without it the import has no host function.
constexpr std::string_view kSdkUserSource = R"(
extern long sdk_sum(long a, long b, long c, long d, long e, long f, long g, long h);
volatile long result;
__attribute__((section(".text.qv_entry"), visibility("hidden"))) void entry(void) {
  result = sdk_sum(1, 2, 3, 4, 5, 6, 7, 8);
}
)";

// Takes the eight arguments that kSdkUserSource passes. Eight is also the number of values a
// Blocked stop records, so the same guest call serves the case with the sdk and the one without
// it.
constexpr std::string_view kSdkSource = R"(
long sdk_sum(long a, long b, long c, long d, long e, long f, long g, long h) { return a + b + c + d + e + f + g + h; }
)";

// One boot task's shared state, as start_task makes it.
struct BootTask {
  // The parts are held by shared_ptr, so a copy of ctx given to another thread reaches the same
  // cancel flag and progress counter as the run.
  TaskCtx ctx{std::make_shared<SharedTaskState>(), std::make_shared<std::atomic<bool>>(false),
              std::make_shared<TaskLog>(), std::make_shared<std::atomic<uint64_t>>(0)};
  // The steps must exist before boot_run_in is called, because the tests read steps[0] and
  // steps[1] even when the run fails early. No lock is taken here, as no other thread can hold ctx
  // yet.
  BootTask() {
    for (std::string_view label : task_step_labels(TaskKind::Boot)) {
      TaskStep step;
      step.label = std::string(label);
      ctx.state->state.steps.push_back(std::move(step));
    }
  }
  // Returns a copy made under the mutex, so the checks that follow look at one fixed snapshot
  // instead of state that a task could still change.
  TaskState state() const {
    std::lock_guard lock(ctx.state->mutex);
    return ctx.state->state;
  }
};

// googletest makes a new fixture object for each test, so data_ starts as a fresh folder every
// time. It plays the launcher's data folder: reports, saves, the work folder and the made-up ExeFS
// folders all lie in it.
class BootRun : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the tests below may take the guest tools
  // for granted.
  void SetUp() override {
    if (!qv::boot::testing::guest_tools_available()) GTEST_SKIP() << "clang-14 and ld.lld-14 are needed for guest code";
  }
  // Uses EXPECT because the ASSERT macros return without a value and so need a void function.
  // After a failed build an empty path is returned and the test goes on with the failure already
  // recorded.
  static fs::path decoded(std::string_view label, std::string_view source) {
    auto module = qv::boot::testing::build_guest_module(label, source);
    EXPECT_TRUE(module) << module.error().text();
    return module ? module->dir : fs::path();
  }
  // An ExeFS folder whose sdk is the module of kSdkSource as an NSO with LZ4 segments.
  fs::path exefs_with_sdk() {
    auto sdk = qv::boot::testing::build_guest_module("boot-sdk", kSdkSource);
    EXPECT_TRUE(sdk) << sdk.error().text();
    qv::test::NsoContents nso;
    nso.module_name = "sdk";
    // Rounds up to the next multiple of 0x1000, as segments start on page bounds: 0x1234 becomes
    // 0x2000, while 0x1000 stays as it is.
    const auto round = [](size_t n) { return uint32_t((n + 0xFFF) / 0x1000 * 0x1000); };
    nso.text = {sdk->text, true, 0};
    nso.rodata = {sdk->rodata, true, round(sdk->text.size())};
    // The start is worked out from the end of rodata, so rodata's offset must be set first. With
    // 0x24 bytes of text and 0x10 of rodata, rodata lies at 0x1000 and data at 0x2000.
    nso.data = {sdk->data, true, round(nso.rodata.memory_offset + sdk->rodata.size())};
    write_file(data_ / "exefs" / "sdk", qv::test::write_nso(nso));
    return data_ / "exefs";
  }
  // Leaves exefs alone, so a job runs without an sdk unless the test sets that field itself. The
  // default budget of a million steps makes a guest that hangs by mistake stop instead of blocking
  // the test.
  BootJob job(fs::path decoded_dir, uint64_t max_steps = 1'000'000) const {
    BootJob j;
    j.language = "en-US";
    j.user_name = "Player";
    j.decoded = std::move(decoded_dir);
    j.max_steps = max_steps;
    j.heap_mib = 64;
    return j;
  }
  std::string last_boot() const { return read_file_text(data_ / "last-boot.json"); }

  qv::test::TempDir data_;
};

TEST_F(BootRun, EntriesRunInOrderAndTheReportIsKept) {
  BootTask task;
  BootResult result = boot_run_in(job(decoded("boot-entries", kEntriesSource)), task.ctx, data_.path());
  auto* out = std::get_if<BootOutput>(&result);
  // A BootResult holds either the output or an error text. The std::get in the message is
  // evaluated only when the check fails, which is when the text is the part that is there.
  ASSERT_NE(out, nullptr) << std::get<std::string>(result);
  EXPECT_EQ(out->report.stop, Stop(stops::EntryReturned{})) << stop_reason_text(out->report.stop);
  // The exported nninitStartup comes before the module entry and nnMain after it. The step detail
  // below counts the same three phases as the first one "then 2 more".
  EXPECT_EQ(out->report.phases, (std::vector<std::string>{"nninitStartup", "module entry", "nnMain"}));

  const TaskState st = task.state();
  ASSERT_EQ(st.steps.size(), 2u);
  EXPECT_EQ(st.steps[0].state, StepState::Done);
  EXPECT_EQ(st.steps[0].detail, "0 imports, 0 library module(s), startup nninitStartup then 2 more");
  EXPECT_EQ(st.steps[1].state, StepState::Done);
  EXPECT_EQ(st.steps[1].detail, run_report_line(out->report));
  EXPECT_EQ(st.lines.front(), "no sdk module next to main; library calls will stop the run");
  // The file must match the returned report written out again, so the caller and a later reader of
  // the file see the same run.
  EXPECT_EQ(last_boot(), boot_report_text(out->report).value());
}

TEST_F(BootRun, StopsOfTheBootTest) {
  const fs::path loop = decoded("boot-loop", kLoopSource);
  const fs::path user = decoded("boot-sdk-user", kSdkUserSource);
  const fs::path exefs = exefs_with_sdk();
  // A directory called sdk exists but cannot be read as a module. The last case expects it to be
  // treated like an absent sdk, with no library module loaded, and not as an error.
  fs::create_directories(data_ / "folder-exefs" / "sdk");

  struct Case {
    const char* what;
    fs::path decoded;
    std::optional<fs::path> exefs;
    uint64_t max_steps;
    std::string kind;
    std::string step0;
  };
  // The loop's one import, strlen, has a host function, so that run goes on until its 20,000 steps
  // are used up. sdk_sum has none: with the sdk loaded the call returns and the entry ends,
  // without it the run stops as blocked.
  const Case cases[] = {
      {"budget", loop, std::nullopt, 20'000, "step_budget", "1 imports, 0 library module(s), startup module entry then 0 more"},
      {"sdk serves the import", user, exefs, 1'000'000, "entry_returned",
       "1 imports, 1 library module(s), startup module entry then 0 more"},
      {"sdk is a folder", user, data_ / "folder-exefs", 1'000'000, "blocked",
       "1 imports, 0 library module(s), startup module entry then 0 more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BootTask task;
    BootJob j = job(c.decoded, c.max_steps);
    j.exefs = c.exefs;
    BootResult result = boot_run_in(j, task.ctx, data_.path());
    auto* out = std::get_if<BootOutput>(&result);
    ASSERT_NE(out, nullptr) << std::get<std::string>(result);
    EXPECT_EQ(stop_kind_name(out->report.stop), c.kind) << stop_reason_text(out->report.stop);
    const TaskState st = task.state();
    EXPECT_EQ(st.steps[0].detail, c.step0);
    EXPECT_EQ(st.steps[1].detail, run_report_line(out->report));
    EXPECT_NE(last_boot().find(fmt::format("\"kind\": \"{}\"", c.kind)), std::string::npos) << last_boot();
    if (c.kind == "step_budget") {
      // The count may go past the limit before the run notices, so the budget is a lower bound
      // here and not the exact number.
      EXPECT_GE(out->report.steps, c.max_steps);
    }
    // c.exefs is an optional, and an empty one compares unequal to a path, so only the case with
    // the real sdk gets in here.
    if (c.exefs == exefs) {
      EXPECT_EQ(st.lines.front(), fmt::format("sdk loaded from {}", (exefs / "sdk").string()));
    }
    if (c.kind == "blocked") {
      const auto& blocked = std::get<stops::Blocked>(out->report.stop);
      EXPECT_EQ(blocked.import, "sdk_sum");
      // The arguments are the ones the guest passed, 1 to 8 in order, which shows that they are
      // recorded at the call that could not be served.
      EXPECT_EQ(blocked.args, (std::array<uint64_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
      EXPECT_NE(last_boot().find("\"import\": \"sdk_sum\""), std::string::npos);
      EXPECT_NE(last_boot().find("\"args\": [\n      1,\n      2,\n      3,\n      4,\n      5,\n      6,\n      7,\n"
                                 "      8\n    ]"),
                std::string::npos)
          << last_boot();
    }
  }
}

TEST_F(BootRun, CancelFromAnotherThreadEndsTheRun) {
  BootTask task;
  // ctx is captured as a copy, but its pointers lead to the same flag and counter that the run
  // uses.
  std::thread canceller([ctx = task.ctx] {
    // The run publishes its instruction count once it is under way.
    while (ctx.progress->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Set only after the count has left zero, so the flag reaches a run that is already executing
    // guest code and does not test a cancel before the start.
    ctx.cancel->store(true);
  });
  // The largest possible budget leaves the cancel flag as the expected way out of the endless
  // loop.
  BootResult result = boot_run_in(job(decoded("boot-loop", kLoopSource), UINT64_MAX), task.ctx, data_.path());
  // Joined before the first ASSERT, which may leave the function: destroying a thread that is
  // still joinable would end the whole test program.
  canceller.join();
  auto* out = std::get_if<BootOutput>(&result);
  ASSERT_NE(out, nullptr) << std::get<std::string>(result);
  EXPECT_EQ(out->report.stop, Stop(stops::Cancelled{})) << stop_reason_text(out->report.stop);
  const TaskState st = task.state();
  // A cancelled run counts as a finished one: it returns an output, its step is done and its
  // report is written.
  EXPECT_EQ(st.steps[1].state, StepState::Done);
  EXPECT_TRUE(st.steps[1].detail.ends_with("stopped because cancelled by the user")) << st.steps[1].detail;
  EXPECT_NE(last_boot().find("\"stop\": {\n    \"kind\": \"cancelled\"\n  },"), std::string::npos) << last_boot();
}

std::string sha256sum(const fs::path& file) {
  return qv::test::command_output(fmt::format("sha256sum '{}'", file.string()));
}

// A run that cannot start leaves the previous report as it was.
TEST_F(BootRun, FailuresBeforeTheRunWriteNothing) {
  write_file(data_ / "last-boot.json", "{\"previous\": true}");
  const std::string before = sha256sum(data_ / "last-boot.json");
  // sha256sum prints 64 hex digits, two separating characters, the path and a line break. Checking
  // the length shows that the tool really ran; otherwise two empty outputs would compare equal
  // below.
  ASSERT_EQ(before.size(), 64 + 2 + (data_ / "last-boot.json").string().size() + 1) << before;

  write_file(data_ / "bad-exefs" / "sdk", "not a module at all, though long enough to hold a header.....");
  const qv::Bytes garbage = qv::read_file(data_ / "bad-exefs" / "sdk").value();
  // The expected text comes from the parser itself, so the test demands that boot_run_in passes
  // the error on unchanged without fixing its wording here.
  const std::string parse_error = qv::format::NsoFile::parse(garbage).error().text();
  // Gives this folder a rodata.bin but no text.bin, so it exists and still fails to load as a
  // module.
  write_file(data_ / "empty" / "rodata.bin", "");

  struct Case {
    const char* what;
    std::optional<fs::path> decoded;
    std::optional<fs::path> exefs;
    std::string error;
    StepState step0;
  };
  const Case cases[] = {
      {"no decoded folder", std::nullopt, std::nullopt, "the main module is not decoded", StepState::Active},
      {"no text.bin", data_ / "empty", std::nullopt, qv::boot::load_module_dir(data_ / "empty").error().text(),
       StepState::Active},
      {"sdk is not an NSO", decoded("boot-loop", kLoopSource), data_ / "bad-exefs", parse_error, StepState::Active},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BootTask task;
    BootJob j = job(c.decoded.value_or(fs::path()));
    // job() always sets a path, so the optional is assigned afterwards to bring back the case with
    // no decoded folder at all.
    j.decoded = c.decoded;
    j.exefs = c.exefs;
    BootResult result = boot_run_in(j, task.ctx, data_.path());
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), c.error);
    const TaskState st = task.state();
    EXPECT_EQ(st.steps[0].state, c.step0);
    // The failure falls into the first step, which stays active, so the second one, the run
    // itself, must not have begun.
    EXPECT_EQ(st.steps[1].state, StepState::Pending);
    EXPECT_EQ(sha256sum(data_ / "last-boot.json"), before);
    EXPECT_FALSE(fs::exists(data_ / "work" / "boot-save"));  // nothing was set up for a run
  }
}

// The guest writes into a fresh copy of the saves, never into the player's own.
TEST_F(BootRun, TheGuestGetsACopyOfTheSaves) {
  write_file(data_ / "save" / "account" / "1" / "000" / "slot0.bin", "live slot");
  // A leftover in the work folder: if the saves were merely copied over it, this file would
  // survive and the check below would fail.
  write_file(data_ / "work" / "boot-save" / "left-from-last-run.bin", "stale");
  BootTask task;
  BootResult result = boot_run_in(job(decoded("boot-entries", kEntriesSource)), task.ctx, data_.path());
  ASSERT_TRUE(std::holds_alternative<BootOutput>(result)) << std::get<std::string>(result);
  EXPECT_EQ(read_file_text(data_ / "work" / "boot-save" / "account" / "1" / "000" / "slot0.bin"), "live slot");
  EXPECT_FALSE(fs::exists(data_ / "work" / "boot-save" / "left-from-last-run.bin"));
  EXPECT_EQ(read_file_text(data_ / "save" / "account" / "1" / "000" / "slot0.bin"), "live slot");

  // Profiles and backups stay out of the copy; a link in a profile does not stop the run.
  write_file(data_ / "save" / "profiles" / "Main" / "000" / "slot0.bin", "a profile");
  write_file(data_ / "save" / "backups" / "100-import" / "000" / "slot0.bin", "a backup");
  // The link leads back to a folder above itself, so a copy that followed it would never reach an
  // end. It lies below profiles, which is left out, and therefore must not matter.
  fs::create_directory_symlink(data_ / "save" / "profiles", data_ / "save" / "profiles" / "Main" / "loop");
  BootTask again;
  BootResult linked = boot_run_in(job(decoded("boot-entries", kEntriesSource)), again.ctx, data_.path());
  ASSERT_TRUE(std::holds_alternative<BootOutput>(linked)) << std::get<std::string>(linked);
  EXPECT_EQ(read_file_text(data_ / "work" / "boot-save" / "account" / "1" / "000" / "slot0.bin"), "live slot");
  EXPECT_FALSE(fs::exists(data_ / "work" / "boot-save" / "profiles"));
  EXPECT_FALSE(fs::exists(data_ / "work" / "boot-save" / "backups"));

  // Without a data folder the run is made and reported, and nothing is written.
  BootTask bare;
  qv::test::TempDir cwd;
  const fs::path was = fs::current_path();
  // Moves into an empty folder, so a file written to a relative path for want of a data folder
  // would turn up there and fail the last check.
  fs::current_path(cwd.path());
  BootResult without = boot_run_in(job(decoded("boot-entries", kEntriesSource)), bare.ctx, std::nullopt);
  // Goes back before the ASSERT, which could leave the test early and let later tests run inside a
  // folder that has been deleted.
  fs::current_path(was);
  ASSERT_TRUE(std::holds_alternative<BootOutput>(without)) << std::get<std::string>(without);
  EXPECT_EQ(bare.state().steps[1].state, StepState::Done);
  EXPECT_TRUE(fs::is_empty(cwd.path()));
}

// A save kept elsewhere and linked in is copied from its target, whether the
// account folder or the user folder in it is the link; a link deeper down, or
// a linked file beside the user folder, still stops the run before it starts.
TEST_F(BootRun, ALinkedSaveIsCopiedFromItsTarget) {
  struct Case {
    const char* what;
    // Builds the save for one case. The save folder exists when it is called but account does not,
    // so a case can put either a link or a real folder in its place.
    std::function<void(const fs::path& account, const fs::path& elsewhere)> lay_out;
    std::string error;  // empty: the run is made and sees the slot; {elsewhere} stands for that folder
  };
  const auto slot_in = [](const fs::path& user) { write_file(user / "000" / "slot0.bin", "kept elsewhere"); };
  const Case cases[] = {
      {"the account folder is a link",
       [&](const fs::path& account, const fs::path& elsewhere) {
         slot_in(elsewhere / "1");
         write_file(elsewhere / "1.meta", "meta");
         // The target comes first and the link second. With the whole account folder linked,
         // 1.meta is reached through the link as well.
         fs::create_directory_symlink(elsewhere, account);
       },
       ""},
      {"the user folder is a link",
       [&](const fs::path& account, const fs::path& elsewhere) {
         slot_in(elsewhere / "1");
         fs::create_directories(account);
         write_file(account / "1.meta", "meta");
         // Here only folder 1 is linked while 1.meta is a real file beside it, so the copy has to
         // join content from both places.
         fs::create_directory_symlink(elsewhere / "1", account / "1");
       },
       ""},
      {"the slot folder is a link",
       [&](const fs::path& account, const fs::path& elsewhere) {
         slot_in(elsewhere / "1");
         fs::create_directories(account / "1");
         fs::create_directory_symlink(elsewhere / "1" / "000", account / "1" / "000");
       },
       "copying {account}/1/000: it is a link to {elsewhere}/1/000, which is not copied"},
      {"a linked file beside the user folder",
       [&](const fs::path& account, const fs::path& elsewhere) {
         slot_in(account / "1");
         write_file(elsewhere / "1.meta", "meta");
         fs::create_symlink(elsewhere / "1.meta", account / "1.meta");
       },
       "copying {account}/1.meta: it is a link, which is not copied"},
  };
  const fs::path modules = decoded("boot-entries", kEntriesSource);
  const fs::path account = data_ / "save" / "account", copy = data_ / "work" / "boot-save" / "account";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qv::test::TempDir elsewhere;
    // data_ is shared by the cases in this loop, so the last layout and its copy are cleared
    // first. remove_all deletes a link itself and does not follow it to its target.
    fs::remove_all(data_ / "save");
    fs::remove_all(data_ / "work");
    fs::create_directories(data_ / "save");
    c.lay_out(account, elsewhere.path());
    BootTask task;
    BootResult result = boot_run_in(job(modules), task.ctx, data_.path());
    if (!c.error.empty()) {
      std::string expected = c.error;
      // 9 is the length of "{account}" and 11 that of "{elsewhere}". The second stands in just one
      // of the messages, hence the check for npos, while the first is in both.
      expected.replace(expected.find("{account}"), 9, account.string());
      if (const size_t at = expected.find("{elsewhere}"); at != std::string::npos)
        expected.replace(at, 11, elsewhere.path().string());
      ASSERT_TRUE(std::holds_alternative<std::string>(result));
      EXPECT_EQ(std::get<std::string>(result), expected);
      EXPECT_EQ(task.state().steps[1].state, StepState::Pending);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<BootOutput>(result)) << std::get<std::string>(result);
    EXPECT_EQ(read_file_text(copy / "1" / "000" / "slot0.bin"), "kept elsewhere");
    EXPECT_EQ(read_file_text(copy / "1.meta"), "meta");
    // A copy of its own, no link back: the guest cannot write through to the player's save.
    EXPECT_FALSE(fs::is_symlink(copy));
    EXPECT_FALSE(fs::is_symlink(copy / "1"));
    // Writes into the copy as a guest would, then reads the original: a link left at any level of
    // this path would let the new text show up there.
    write_file(copy / "1" / "000" / "slot0.bin", "written by the guest");
    EXPECT_EQ(read_file_text(elsewhere / "1" / "000" / "slot0.bin"), "kept elsewhere");
  }
}

}  // namespace

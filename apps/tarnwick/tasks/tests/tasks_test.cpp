/*
 * Exercises a task's life from start to hand-over: reporting into a state shared between threads,
 * mirroring that report into a log file, starting bodies on threads and polling for their results.
 * Reporting tests call the step, note and finish functions directly on a state and log they build
 * themselves. Starting tests go through start_task, which adds a slot, opens a log and runs the
 * body registered for the kind; they wait for the finished flag before checking the outcome.
 * Registered bodies outlive a single test, so tests that replace the Decode body put an empty one
 * back at the end.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qv-core/version.h"
#include "qv-platform/system.h"
#include "tarnwick/engine/build.h"
#include "tarnwick/jobs/bodies.h"
#include "tarnwick/tasks/task_log.h"
#include "tarnwick/tasks/tasks.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using tarnwick::test::LauncherEnv;
using qv::test::read_file_text;
namespace fs = std::filesystem;

// Takes no lock, as no other thread can hold the new state yet. Labels count from zero, so the
// first step is "step 0".
std::shared_ptr<SharedTaskState> state_with_steps(std::initializer_list<StepState> states) {
  auto s = std::make_shared<SharedTaskState>();
  int i = 0;
  for (StepState st : states) {
    TaskStep step;
    step.label = fmt::format("step {}", i++);
    step.state = st;
    s->state.steps.push_back(step);
  }
  return s;
}

// Reads without the mutex, so it is for states that no other thread is writing to at that moment.
std::vector<StepState> step_states(const SharedTaskState& s) {
  std::vector<StepState> out;
  for (const auto& step : s.state.steps) out.push_back(step.state);
  return out;
}

// A log that writes into a file of the test folder.
TaskLogHandle file_log(const fs::path& path) {
  // The handle owns the open file, which is closed when the last copy of the handle goes.
  auto log = std::make_shared<TaskLog>();
  // Binary mode keeps a newline as one byte on Windows too, so the exact comparisons of file text
  // hold there.
  log->file = std::fopen(path.string().c_str(), "wb");
  return log;
}

TEST(TaskReporting, StepsNotesAndLines) {
  LauncherEnv env;
  const fs::path path = env.root() / "t.log";
  auto log = file_log(path);
  auto s = state_with_steps({StepState::Pending, StepState::Pending, StepState::Pending});

  start_task_step(*s, 0);
  EXPECT_EQ(s->state.current, "step 0...");
  EXPECT_EQ(s->state.steps[0].state, StepState::Active);
  start_task_step(*s, 7);  // beyond the list: nothing
  EXPECT_EQ(s->state.current, "step 0...");

  set_task_step_str(*s, *log, 0, StepState::Done, "found it");
  // Elapsed time exists because step 0 was started first. Step 1 below gets its outcome without a
  // start and so has none.
  EXPECT_TRUE(s->state.steps[0].elapsed.has_value());
  EXPECT_EQ(s->state.steps[0].detail, "found it");
  EXPECT_EQ(s->state.current, "step 0...");  // a step's outcome leaves current alone
  set_task_step(*s, *log, 1, StepState::Skipped, "never started");
  EXPECT_FALSE(s->state.steps[1].elapsed.has_value());
  set_task_step_str(*s, *log, 9, StepState::Done, "beyond");  // still logged and listed
  set_task_step_str(*s, *log, 2, StepState::Done, "");
  task_note_str(*s, *log, "a note");
  EXPECT_EQ(s->state.current, "a note");
  task_note(*s, *log, "");
  set_task_current(*s, "compiled 3 of 9 shards, 2 running");  // shown, but neither listed nor logged
  EXPECT_EQ(s->state.current, "compiled 3 of 9 shards, 2 running");

  // The state writes an outcome as "Done: found it" and the file as "(Done) found it". An empty
  // detail or note still produces a line, and the outcome for index 9 is listed although it
  // changes no step.
  EXPECT_EQ(s->state.lines, (std::vector<std::string>{"Done: found it", "Skipped: never started", "Done: beyond",
                                                      "Done: ", "a note", ""}));
  // Step 2 went straight from Pending to Done, so an outcome does not need a start before it.
  EXPECT_EQ(step_states(*s), (std::vector{StepState::Done, StepState::Skipped, StepState::Done}));
  // The log is still open here, so this read depends on lines reaching the file as they are
  // written and not when it closes.
  EXPECT_EQ(read_file_text(path), "(Done) found it\n(Skipped) never started\n(Done) beyond\n(Done) \na note\n\n");
}

TEST(TaskReporting, FinishSkipsPendingStepsAndStoresTheResult) {
  LauncherEnv env;
  const fs::path path = env.root() / "t.log";
  auto log = file_log(path);
  auto failed = state_with_steps({StepState::Done, StepState::Active, StepState::Pending, StepState::Pending});
  finish_task(*failed, *log, std::string("the disk is full"));
  // Pending steps become Skipped, but the Active one keeps its state and so shows where the task
  // stopped.
  EXPECT_EQ(step_states(*failed),
            (std::vector{StepState::Done, StepState::Active, StepState::Skipped, StepState::Skipped}));
  EXPECT_EQ(failed->state.lines.back(), "failed: the disk is full");
  EXPECT_EQ(failed->state.error, "the disk is full");
  EXPECT_FALSE(failed->state.output);
  EXPECT_TRUE(failed->state.finished);
  EXPECT_EQ(read_file_text(path), "failed: the disk is full\n");

  auto ok = state_with_steps({StepState::Done, StepState::Pending});
  TaskLog no_file;  // without a log the state is the same
  GameDataReport report;
  report.exefs = "/x/exefs";
  finish_task(*ok, no_file, TaskOutput(report));
  EXPECT_EQ(step_states(*ok), (std::vector{StepState::Done, StepState::Skipped}));
  ASSERT_TRUE(ok->state.output);
  EXPECT_EQ(std::get<GameDataReport>(*ok->state.output).exefs, fs::path("/x/exefs"));
  EXPECT_FALSE(ok->state.error);
  // Success adds no line of its own, unlike a failure, which appends "failed: " and the reason.
  EXPECT_TRUE(ok->state.lines.empty());
}

// Eight writers on one task and a poller like the UI: every line reaches both the
// state and the file, whole, and nothing deadlocks. Run under the thread-sanitizer build too.
TEST(TaskReporting, ManyThreadsOneTask) {
  LauncherEnv env;
  const fs::path path = env.root() / "many.log";
  auto log = file_log(path);
  auto s = state_with_steps({StepState::Pending, StepState::Pending});
  constexpr int kThreads = 8, kCalls = 10000;
  std::atomic<bool> done{false};
  std::thread poller([&] {
    std::vector<FinishedTask> finished;
    while (!done.load()) {
      (void)poll_task_slot(finished, s, TaskKind::Engine);
      // Writers replace this string while the poller runs, so it is read under the mutex, as a
      // frame drawing the task would have to do.
      std::lock_guard lock(s->mutex);
      (void)s->state.current.size();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string text = fmt::format("t{} n{}", t, i);
        // The remainder picks one of three ways to report, and in all of them the call adds
        // exactly one line. For i = 4 the remainder is 1, so step 0 is set to Done with the text
        // "t0 n4" on thread 0. start_task_step changes the state but adds no line.
        switch (i % 3) {
          case 0: task_note(*s, *log, text); break;
          case 1: set_task_step_str(*s, *log, static_cast<size_t>(i % 2), StepState::Done, text); break;
          default: start_task_step(*s, static_cast<size_t>(i % 2)); task_note_str(*s, *log, text); break;
        }
      }
    });
  for (auto& w : writers) w.join();
  // Finishing comes after the joins so that "failed: end" is the last line; the comparison below
  // drops exactly that one.
  finish_task(*s, *log, std::string("end"));
  done = true;
  poller.join();
  log.reset();  // closes the file

  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kCalls; ++i) {
      const std::string text = fmt::format("t{} n{}", t, i);
      expected.insert(i % 3 == 1 ? "Done: " + text : text);
    }
  // This needs all 80000 written lines to be still in the state. Raising kThreads or kCalls, or
  // lowering kTaskLinesKept, can make the state drop its oldest lines and break the comparison.
  std::set<std::string> in_lines(s->state.lines.begin(), s->state.lines.end() - 1);
  EXPECT_EQ(in_lines, expected);
  std::set<std::string> in_file;
  const std::string file = read_file_text(path);
  size_t start = 0, count = 0;
  while (start < file.size()) {
    const size_t nl = file.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "the file ends inside a line";
    std::string line = file.substr(start, nl - start);
    // Brings the file's form back to the state's, so one expected set serves both: the seven
    // characters of "(Done) " are cut and "(Done) t0 n1" becomes "Done: t0 n1".
    if (line.starts_with("(Done) ")) line = "Done: " + line.substr(7);
    if (line != "failed: end") in_file.insert(line);
    start = nl + 1;
    ++count;
  }
  // Sets hide duplicates, so the count is checked too: 8 * 10000 lines and the final failure make
  // 80001.
  EXPECT_EQ(count, size_t{kThreads * kCalls + 1});
  EXPECT_EQ(in_file, expected);
}

TEST(TaskLogs, NamesStampsAndTheFolder) {
  // The stamp uses dots between hours, minutes and seconds because Windows allows no colon in a
  // file name. The cases cover a negative time, which is held at the epoch, the leap day of 2000,
  // and the last second of 2099, which does not fit a signed 32-bit count.
  EXPECT_EQ(utc_stamp_of(0), "1970-01-01 00.00.00");
  EXPECT_EQ(utc_stamp_of(-5), "1970-01-01 00.00.00");
  EXPECT_EQ(utc_stamp_of(951782400), "2000-02-29 00.00.00");
  EXPECT_EQ(utc_stamp_of(1766000000), "2025-12-17 19.33.20");
  EXPECT_EQ(utc_stamp_of(4102444799), "2099-12-31 23.59.59");

  LauncherEnv env;
  EXPECT_EQ(logs_dir(), env.per_user() / "logs");
  env.set_appdata(std::nullopt);
  // No data folder: not the temporary folder every user shares, but one of this user's own.
  EXPECT_EQ(logs_dir().filename(), "logs");
  EXPECT_EQ(logs_dir().parent_path(), qv::platform::private_temp_folder("Tarnwick").value());
#if !defined(_WIN32)  // Windows gives every user a temporary folder of their own
  EXPECT_NE(logs_dir(), fs::temp_directory_path() / "Tarnwick" / "logs");
#endif
  // Puts the data folder back, so the logs opened below land in this test's own folder again.
  env.set_appdata(env.appdata());

  // Three logs of one kind within a second: the plain name, then (2) and (3).
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto opened = open_task_log(logs_dir(), TaskKind::Boot);
    ASSERT_TRUE(opened) << opened.error().text();
    // open_task_log hands over an open file, and closing it is the caller's part.
    std::fclose(opened->file);
    names.push_back(opened->path.filename().string());
  }
  EXPECT_TRUE(names[0].starts_with("boot-") && names[0].ends_with(".log") && names[0].find('(') == std::string::npos);
  // The counter files may carry a later second than the name they met.
  EXPECT_TRUE(names[1].ends_with(" (2).log") || names[1].find('(') == std::string::npos) << names[1];
  const std::string header = read_file_text(logs_dir() / names[0]);
  EXPECT_TRUE(header.starts_with(fmt::format("Tarnwick 0.1.40 ({})\nRunning the game: ", qv::build_id()))) << header;
  EXPECT_NE(header.find(" UTC\nos: "), std::string::npos);
  // The blank line ends the header, so a task's first line starts right after it.
  EXPECT_TRUE(header.ends_with("\n\n"));

  // A folder in the way counts as taken, and the next counter is used.
  const std::string stamp = utc_file_stamp();
  fs::create_directories(logs_dir() / fmt::format("detect-{}.log", stamp));
  fs::create_directories(logs_dir() / fmt::format("detect-{} (2).log", stamp));
  // If the clock moves to the next second after the stamp was taken, the new name meets neither
  // folder. The checks below hold in that case as well, because they ask for a regular file and
  // not for a particular counter.
  auto next = open_task_log(logs_dir(), TaskKind::Detect);
  ASSERT_TRUE(next);
  std::fclose(next->file);
  EXPECT_TRUE(fs::is_regular_file(next->path));
  // Each log was written under a temporary name first: none is left behind.
  for (const auto& e : fs::directory_iterator(logs_dir())) EXPECT_EQ(e.path().extension(), ".log") << e.path();
}

// --- start_task and the frame's poll ----------------------------------------

struct Host {
  // These members come before host because members are initialised in declaration order and host
  // is built from them. Tests change report after construction and start_task sees the change. The
  // callbacks capture this, so a copied Host would still report into the original.
  std::vector<TaskSlot> tasks;
  Config config;
  GameDataReport report;
  std::vector<std::string> toasts, activity;
  TaskHost host{tasks, config, report, 0, false, [this](std::string_view t) { toasts.emplace_back(t); },
                [this](std::string_view t) { activity.emplace_back(t); }};
};

// Polls up to 500 times with 2 ms between, so a task that hangs gives false after roughly a second
// instead of blocking the test run. The lock is released before the sleep, which lets the task
// take the mutex and finish.
bool wait_finished(const TaskSlot& slot) {
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(slot.state->mutex);
      if (slot.state->state.finished) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST(StartTask, RefusalsInTheirOrder) {
  LauncherEnv env;
  Host h;
  struct Case {
    TaskKind kind;
    const char* toast;  // nullptr: starts
  };
  const Case no_data[] = {
      {TaskKind::Decode, "Choose the game folder before decoding"},
      {TaskKind::Engine, "Choose the game data on Game Setup before building"},
      {TaskKind::Repair, "Choose the game data on Game Setup before checking it"},
  };
  for (const auto& c : no_data) {
    h.toasts.clear();
    start_task(h.host, c.kind);
    // Comparing the whole list also shows that a refusal gives one message and not several.
    EXPECT_EQ(h.toasts, std::vector<std::string>{c.toast});
  }
  EXPECT_TRUE(h.tasks.empty());
  EXPECT_TRUE(h.activity.empty());
  EXPECT_FALSE(fs::exists(env.per_user() / "logs"));  // no log for a refused task

  // ExeFS alone is enough to decode, not to build; the package read in place serves as game data.
  h.report.exefs = env.root() / "exefs";
  h.toasts.clear();
  start_task(h.host, TaskKind::Engine);
  EXPECT_EQ(h.toasts, std::vector<std::string>{"Choose the game data on Game Setup before building"});
  h.report.nup_package = env.root() / "game.nup";
  h.toasts.clear();
  // The flag is tried with a check of the game data, a kind that is not among the refusals for
  // missing data above, so the message can come from the update alone.
  h.host.update_installing = true;
  start_task(h.host, TaskKind::Detect);
  EXPECT_EQ(h.toasts, std::vector<std::string>{"The launcher is installing an update; it restarts when that finishes"});
  h.host.update_installing = false;
  EXPECT_TRUE(h.tasks.empty());
}

TEST(StartTask, OnePerKindSlotsLogsAndTheHandOver) {
  LauncherEnv env;
  Host h;
  h.report.exefs = env.root() / "exefs";
  h.report.romfs = env.root() / "romfs";
  // Comes before set_task_body, so the body in place for Decode is the test's own.
  install_task_bodies();
  // Holds the Decode task in its body until the test lets go, so the second start is sure to meet
  // one that is still running.
  std::atomic<bool> release{false};
  set_task_body(TaskKind::Decode, [&](const TaskHost& host) -> TaskBody {
    auto exefs = *host.report.exefs;  // inputs are copied at the start
    return [&release, exefs](TaskCtx ctx) {
      while (!release.load() && !ctx.cancel->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      start_task_step(*ctx.state, 0);
      set_task_step_str(*ctx.state, *ctx.log, 0, StepState::Done, exefs.string());
      finish_task(*ctx.state, *ctx.log, std::string("stopped on purpose"));
    };
  });
  start_task(h.host, TaskKind::Decode);
  start_task(h.host, TaskKind::Decode);  // twice in one frame: one task, the second call is silent
  start_task(h.host, TaskKind::Engine);
  start_task(h.host, TaskKind::Detect);
  // Four calls give three slots, as the repeated Decode adds none.
  ASSERT_EQ(h.tasks.size(), 3u);
  EXPECT_TRUE(h.toasts.empty());
  // The check of the game data starts without an activity entry, unlike the other two.
  EXPECT_EQ(h.activity, (std::vector<std::string>{"Decoding the main module started", "Building the game started"}));
  EXPECT_TRUE(std::all_of(h.tasks.begin(), h.tasks.end(), [](const TaskSlot& s) { return s.thread; }));
  EXPECT_EQ(task_step_labels(TaskKind::Engine).size(), 8u);
  {
    std::lock_guard lock(h.tasks[0].state->mutex);
    // The steps and the log path are already there while the body is still waiting, so they come
    // from start_task and not from the body.
    EXPECT_EQ(h.tasks[0].state->state.steps.size(), 3u);
    ASSERT_TRUE(h.tasks[0].state->state.log_path);
    EXPECT_EQ(h.tasks[0].state->state.log_path->parent_path(), env.per_user() / "logs");
  }

  // No engine folder beside this launcher: the build ends before its first step.
  ASSERT_TRUE(wait_finished(h.tasks[1]));
  // Read without the mutex: wait_finished saw the finished flag under it, which makes the earlier
  // writes visible here.
  EXPECT_EQ(h.tasks[1].state->state.error, std::string(kNoEngineBeside));
  ASSERT_TRUE(wait_finished(h.tasks[2]));
  const std::string detect_log = read_file_text(*h.tasks[2].state->state.log_path);
  EXPECT_NE(detect_log.find("\nChecking game data: "), std::string::npos);

  release = true;
  ASSERT_TRUE(wait_finished(h.tasks[0]));
  // A finished task does not block a new start of its kind, even before the poll.
  std::vector<FinishedTask> finished;
  // poll_task_slot returns false for a finished task and moves its result into the list, so the
  // slot is erased in the same pass. Results arrive in slot order, which puts Decode first.
  std::erase_if(h.tasks, [&](const TaskSlot& s) { return !poll_task_slot(finished, s.state, s.kind); });
  EXPECT_TRUE(h.tasks.empty());
  ASSERT_EQ(finished.size(), 3u);
  EXPECT_EQ(finished[0].first, TaskKind::Decode);
  EXPECT_EQ(finished[0].second->state.error, "stopped on purpose");
  // The first line carries the folder the body copied when it was started, so the input made it to
  // the task.
  EXPECT_EQ(finished[0].second->state.lines.front(), "Done: " + (env.root() / "exefs").string());
  // The registered body refers to the local release flag, so it must not stay registered after
  // this test returns.
  set_task_body(TaskKind::Decode, {});
}

TEST(StartTask, ABodyThatThrowsOrEndsWithoutAResultFinishesItsSlot) {
  LauncherEnv env;
  struct Case {
    std::function<void(TaskCtx)> body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](TaskCtx ctx) {
         std::lock_guard lock(ctx.state->mutex);  // unwinding must release it
         throw std::runtime_error("bad table");
       },
       "internal error: bad table"},
      {[](TaskCtx) { throw 7; }, "internal error: unknown panic"},
      {[](TaskCtx) {}, "internal error: the task ended without a result"},
      {[](TaskCtx ctx) {
         finish_task(*ctx.state, *ctx.log, std::string("its own failure"));
         throw std::runtime_error("after the end");
       },
       "its own failure"},
  };
  for (const auto& c : cases) {
    Host h;
    h.report.exefs = env.root() / "exefs";
    h.report.romfs = env.root() / "romfs";
    set_task_body(TaskKind::Decode, [&](const TaskHost&) -> TaskBody { return c.body; });
    for (int round = 0; round < 2; ++round) {  // the kind is free again afterwards
      start_task(h.host, TaskKind::Decode);
      ASSERT_EQ(h.tasks.size(), 1u);
      ASSERT_TRUE(wait_finished(h.tasks[0]));
      std::lock_guard lock(h.tasks[0].state->mutex);
      EXPECT_EQ(h.tasks[0].state->state.error, c.error);
      EXPECT_EQ(h.tasks[0].state->state.lines.back(), "failed: " + c.error);
      h.tasks.clear();
    }
  }
  set_task_body(TaskKind::Decode, {});
}

// A logs folder that cannot be made (a file stands in its place): the task
// runs without a log, and its lines and its failure say why.
TEST(StartTask, ALogThatCannotBeOpenedIsSaidInTheResult) {
  LauncherEnv env;
  // A plain file under the folder's name makes creating the folder fail on any platform, without
  // relying on permissions.
  qv::test::write_file(env.per_user() / "logs", "a file where the folder goes");
  Host h;
  h.report.exefs = env.root() / "exefs";
  set_task_body(TaskKind::Decode, [](const TaskHost&) -> TaskBody {
    return [](TaskCtx ctx) { finish_task(*ctx.state, *ctx.log, std::string("stopped on purpose")); };
  });
  start_task(h.host, TaskKind::Decode);
  ASSERT_EQ(h.tasks.size(), 1u);
  ASSERT_TRUE(wait_finished(h.tasks[0]));
  {
    std::lock_guard lock(h.tasks[0].state->mutex);
    const TaskState& state = h.tasks[0].state->state;
    EXPECT_FALSE(state.log_path);
    ASSERT_TRUE(state.log_problem);
    EXPECT_NE(state.log_problem->find((env.per_user() / "logs").string()), std::string::npos) << *state.log_problem;
    EXPECT_EQ(state.lines.front(), "This run writes no task log: " + *state.log_problem);
    // The log problem is appended to the body's own error in parentheses, so the original reason
    // still comes first.
    EXPECT_EQ(state.error, "stopped on purpose (no task log was written: " + *state.log_problem + ")");
  }
  set_task_body(TaskKind::Decode, {});
}

TEST(TaskReporting, LinesKeepTheLatestAndTheLogKeepsAll) {
  LauncherEnv env;
  auto opened = open_task_log(env.root() / "logs", TaskKind::Engine);
  ASSERT_TRUE(opened);
  SharedTaskState state;
  TaskLog log;
  log.file = opened->file;
  // More than twice the kept number forces the state to drop old lines at least once, whatever the
  // constant is.
  const size_t total = 2 * kTaskLinesKept + 7;
  for (size_t i = 0; i < total; ++i) task_note(state, log, fmt::format("line {}", i));
  task_note_lines(state, log, {"batch a", "batch b"});
  const auto& lines = state.state.lines;
  EXPECT_GE(lines.size(), kTaskLinesKept);
  EXPECT_LT(lines.size(), 2 * kTaskLinesKept);
  EXPECT_EQ(lines.back(), "batch b");
  // The two batch lines sit at the end, so the last numbered line is third from the back.
  EXPECT_EQ(lines[lines.size() - 3], fmt::format("line {}", total - 1));
  const size_t first = total - (lines.size() - 2);  // in order, none skipped inside what is kept
  for (size_t i = 0; i + 2 < lines.size(); ++i) ASSERT_EQ(lines[i], fmt::format("line {}", first + i));
  // A TaskLog closes the file it holds when it is destroyed, so the pointer is cleared before the
  // explicit fclose to avoid closing it twice.
  log.file = nullptr;
  std::fclose(opened->file);
  const std::string text = read_file_text(opened->path);
  EXPECT_NE(text.find("\nline 0\n"), std::string::npos);
  EXPECT_NE(text.find(fmt::format("\nline {}\n", total - 1)), std::string::npos);
}

}  // namespace

namespace {

// Calls the check's thread function directly on the test's own thread. An exception that escaped
// it would therefore reach the test, and the state can be read without a lock once it returns.
TEST(DetectTask, AFaultInTheCheckIsAnInternalError) {
  struct Case {
    std::function<tarnwick::GameDataReport()> check;
    std::optional<std::string> error;
    size_t rows;
  };
  const std::vector<Case> cases = {
      {[] { return tarnwick::GameDataReport{}; }, std::nullopt, 0},
      {[]() -> tarnwick::GameDataReport { throw std::runtime_error("bad table"); }, "internal error: bad table", 0},
      {[]() -> tarnwick::GameDataReport { throw 7; }, "internal error: unknown panic", 0},
  };
  for (const auto& c : cases) {
    tarnwick::TaskCtx ctx{std::make_shared<tarnwick::SharedTaskState>(), std::make_shared<std::atomic<bool>>(false),
                          std::make_shared<tarnwick::TaskLog>(), std::make_shared<std::atomic<uint64_t>>(0)};
    // The context is built by hand without start_task, so the step that the check reports on has
    // to be added here.
    tarnwick::TaskStep step;
    step.label = "Locate and validate game data";
    ctx.state->state.steps.push_back(step);
    tarnwick::detect_task_thread(ctx, c.check);
    const auto& st = ctx.state->state;
    EXPECT_TRUE(st.finished);
    // Both sides are optional, so the successful case also proves that no error was stored.
    EXPECT_EQ(st.error, c.error);
    if (!c.error) {
      EXPECT_EQ(st.steps[0].detail, "0 checks");
      EXPECT_TRUE(st.output && std::holds_alternative<tarnwick::GameDataReport>(*st.output));
    } else {
      EXPECT_EQ(st.steps[0].state, tarnwick::StepState::Active);  // left as the fault found it
    }
  }
}

}  // namespace

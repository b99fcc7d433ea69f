// Process behaviours, one table for both backends: each platform gives its
// scripts (sh on POSIX, cmd.exe and batch files on Windows) in process_scripts.h.
#include "qv-platform/process.h"

#include <algorithm>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qv-platform/process_shared.h"
#include "tests/support/temp_dir.h"

#if defined(_WIN32)
#include "qv-platform/tests/win32/process_scripts.h"
#else
#include "qv-platform/tests/posix/process_scripts.h"
#endif

namespace qv::platform {
// GoogleTest finds this by argument-dependent lookup, so it has to live in the namespace of
// OutputLine. A failed comparison then prints lines such as out("two").
void PrintTo(const OutputLine& line, std::ostream* os) {
  *os << (line.stream == Stream::Stdout ? "out" : "err") << "(" << testing::PrintToString(line.text) << ")";
}
}  // namespace qv::platform

namespace {

using namespace std::chrono_literals;
using namespace qv::platform::test;
using qv::platform::EnvEdit;
using qv::platform::ExitStatus;
using qv::platform::InputMode;
using qv::platform::OutputLine;
using qv::platform::OutputMode;
using qv::platform::Process;
using qv::platform::ProcessOptions;
using qv::platform::Stream;
using qv::test::TempDir;
using testing::ElementsAre;

// Generous: a loaded machine must not fail a test; a hang is what this catches.
constexpr auto kPatience = 20s;

OutputLine out(std::string text) { return {Stream::Stdout, std::move(text)}; }
OutputLine err(std::string text) { return {Stream::Stderr, std::move(text)}; }

// The script of this platform; an empty one means the behaviour has no form here.
struct Script {
  std::string posix, windows;
  // Picks by kWindows, which the included process_scripts.h defines. Callers test for an empty
  // script before they run it.
  const std::string& here() const { return kWindows ? windows : posix; }
};

TEST(LineSplitter, CutsLinesAcrossChunks) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  // In the second row "o" yields nothing, "ne\nt" completes "one" and leaves "t", and "wo" makes
  // that "two", which only flush gives out. The first and last rows show that flush adds no empty
  // line when nothing is left over.
  const std::vector<Case> cases = {
      {{"one\ntwo\n"}, {"one", "two"}},
      {{"o", "ne\nt", "wo"}, {"one", "two"}},  // the unfinished last line comes at flush
      {{"dos\r\n", "\r\n", "\n"}, {"dos", "", ""}},
      {{"a\rb\n"}, {"a\rb"}},  // only a "\r" before the break is dropped
      {{""}, {}},
  };
  for (const auto& c : cases) {
    qv::platform::detail::LineSplitter split;
    std::vector<std::string> got;
    auto emit = [&](std::string s) { got.push_back(std::move(s)); };
    for (const auto& chunk : c.chunks) split.feed(chunk, emit);
    split.flush(emit);
    EXPECT_EQ(got, c.lines) << testing::PrintToString(c.chunks);
  }
}

TEST(LineSplitter, LongLinesComeInPieces) {
  constexpr auto kMax = qv::platform::kMaxLineBytes;
  qv::platform::detail::LineSplitter split;
  std::vector<size_t> sizes;
  auto emit = [&](std::string s) { sizes.push_back(s.size()); };
  // One byte short of a full piece, so nothing is due yet. "y" then completes the first piece. The
  // carried "z" and kMax - 1 of the "w" bytes make the second, and the last "w" is ended by the
  // break as a piece of 1. Flush finds nothing left.
  split.feed(std::string(kMax - 1, 'x'), emit);
  split.feed("yz", emit);  // fills one piece exactly, "z" is carried into the next piece
  split.feed(std::string(kMax, 'w') + "\n", emit);
  split.flush(emit);
  EXPECT_THAT(sizes, ElementsAre(kMax, kMax, 1));
}

TEST(Environment, EditsApplyInOrder) {
  using qv::platform::detail::edited_environment;
  using qv::platform::detail::environment_value;
  const std::vector<std::string> base = {"A=1", "Path=x", "B=2=3"};
  // Setting a name that exists drops the old entry and appends the new one, which is why B=5 comes
  // after C=4 and not in its old place.
  EXPECT_THAT(edited_environment(base, {EnvEdit::remove("A"), EnvEdit::set("C", "4"), EnvEdit::set("B", "5")}, false),
              ElementsAre("Path=x", "C=4", "B=5"));
  // The last argument makes names compare without regard to case. Path=x is then replaced and the
  // new spelling kept; with false, as in the next check, PATH and Path are two variables and
  // nothing is removed.
  EXPECT_THAT(edited_environment(base, {EnvEdit::set("PATH", "y")}, true), ElementsAre("A=1", "B=2=3", "PATH=y"));
  EXPECT_THAT(edited_environment(base, {EnvEdit::remove("PATH")}, false), ElementsAre("A=1", "Path=x", "B=2=3"));
  // The name ends at the first "=", so later ones belong to the value.
  EXPECT_EQ(environment_value(base, "B", false), "2=3");
  EXPECT_EQ(environment_value(base, "PATH", true), "x");
  EXPECT_EQ(environment_value(base, "PATH", false), std::nullopt);
}

// ---------------------------------------------------------------- running children

TEST(Process, ExitStatusesAndOutputEdges) {
  struct Case {
    Script script;
    ExitStatus status;
    std::string describe;
    std::vector<OutputLine> lines;
  };
  const std::vector<Case> cases = {
      {{"echo one; echo two", "echo one& echo two"}, {}, "exit code 0", {out("one"), out("two")}},
      {{"echo warn >&2; exit 3", "echo warn>&2& exit 3"}, {.code = 3}, "exit code 3", {err("warn")}},
      {{"echo", "echo."}, {}, "exit code 0", {out("")}},
      {{"printf 'a\\r\\nb'", ""}, {}, "exit code 0", {out("a"), out("b")}},  // last line without a break
      {{"printf '\\n\\n' >&2", ""}, {}, "exit code 0", {err(""), err("")}},
      {{"echo x; kill -TERM $$", ""}, {.signal = 15}, "signal 15 (Terminated)", {out("x")}},
      {{"", "exit -1"}, {.code = -1}, "exit code 0xffffffff", {}},
  };
  for (const auto& c : cases) {
    // Rows without a script for this platform are passed over, such as the signal row on Windows.
    if (c.script.here().empty()) continue;
    auto done = qv::platform::run(shell(c.script.here()));
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->status, c.status) << c.script.here();
    EXPECT_EQ(done->status.describe(), c.describe);
    // No row writes to both streams, so the order of the lines is certain and can be compared
    // exactly.
    EXPECT_EQ(done->lines, c.lines) << c.script.here();
  }
}

TEST(Process, LinesArriveWhileTheChildRuns) {
  TempDir dir;
  std::mutex mutex;
  std::vector<OutputLine> seen;
  ProcessOptions options = waits_for_go(dir.path());
  options.on_line = [&](const OutputLine& line) {
    // The callback runs on a reader thread while the test goes on, so both sides take the lock
    // before touching `seen`.
    std::lock_guard lock(mutex);
    seen.push_back(line);
  };
  auto p = Process::start(options);
  ASSERT_TRUE(p) << p.error().text();

  std::vector<OutputLine> early;
  // The two lines travel through different pipes and may come in either order, hence the unordered
  // match below.
  for (int i = 0; i < 2; ++i) {
    auto line = p->next_line(kPatience);
    ASSERT_TRUE(line);
    early.push_back(*line);
  }
  // The child is waiting for "go": it cannot have finished.
  EXPECT_THAT(early, testing::UnorderedElementsAre(out("first"), err("warn")));
  EXPECT_EQ(p->poll(), std::nullopt);
  EXPECT_EQ(p->wait_for(20ms), std::nullopt);

  qv::test::write_file(dir / "go", "1");
  auto status = p->wait_for(kPatience);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe();
  // next_line already took the first two lines out of the queue, so only the last remains. The
  // callback still saw all three, as queue and callback are both on.
  EXPECT_THAT(p->take_lines(), ElementsAre(out("second")));
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.back(), out("second"));
}

TEST(Process, StoppingKillsTheWholeTree) {
  TempDir dir;
  for (bool by_destructor : {false, true}) {
    SCOPED_TRACE(by_destructor ? "destroyed" : "stopped");
    // Kept outside the block so that the pids can still be checked after the Process is gone.
    std::optional<Tree> tree;
    {
      auto p = Process::start(Tree::options(dir.path()));
      ASSERT_TRUE(p) << p.error().text();
      // Waits until the child has printed the pids of its descendants. Stopping it sooner could
      // end the child before the tree exists, and the test would prove little.
      tree = Tree::watch(*p, kPatience);
      ASSERT_TRUE(tree) << "the tree did not show itself";
      ASSERT_TRUE(tree->all_running());
      if (!by_destructor) {
        p->stop();
        auto status = p->wait_for(kPatience);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, kStoppedStatus);
        EXPECT_EQ(status->describe(), kStoppedText);
      }
    }
    // Reached by both passes after the Process has left its scope. all_end polls up to the limit,
    // since killed processes may take a moment to disappear.
    EXPECT_TRUE(tree->all_end(kPatience)) << tree->size() << " processes";
  }
}

TEST(Process, StartFailuresNameTheProblem) {
  TempDir dir;
  // Never created, so the working folder is the only thing wrong in its row.
  const auto missing_dir = dir / "missing";
  std::vector<StartFailure> cases = {
      {{.argv = {"qv-no-such-program", "x"}}, "program qv-no-such-program was not found on PATH"},
      {{.argv = {kMissingProgram}}, "program " + kMissingProgram + " does not exist"},
      {{.argv = {kAnyProgram}, .working_dir = missing_dir}, "working folder " + missing_dir.string() + " does not exist"},
      {{.argv = {}}, "no program was given to start"},
      {{.argv = {kAnyProgram}, .env = {EnvEdit::set("A=B", "c")}}, "environment variable name \"A=B\" is not valid"},
  };
  // These rows refer to files made inside `dir`, which therefore has to live until the loop is
  // done.
  std::ranges::move(own_start_failures(dir.path()), std::back_inserter(cases));
  for (const auto& c : cases) {
    auto p = Process::start(c.options);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().text(), c.text);
  }
}

TEST(Process, BothStreamsAndStdinFlowWithoutStalling) {
  TempDir dir;
  // Each stream gets far more than a pipe can hold, so a parent that emptied one before the other
  // would leave the child blocked on the second.
  const Flood f = flood(dir.path());
  auto p = qv::platform::run(f.options);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->status.success()) << p->status.describe();
  size_t outs = 0, errs = 0, wrong = 0;
  for (const auto& line : p->lines) {
    (line.stream == Stream::Stdout ? outs : errs) += 1;
    // Counts lines that are torn, joined or credited to the wrong stream, which the totals alone
    // could miss.
    wrong += line.text != (line.stream == Stream::Stdout ? "out" : "err");
  }
  EXPECT_EQ(outs, f.outs);
  EXPECT_EQ(errs, f.errs);
  EXPECT_EQ(wrong, 0u);

  const Echo echo = echo_input();
  auto echoed = qv::platform::run(echo.options);
  ASSERT_TRUE(echoed) << echoed.error().text();
  EXPECT_TRUE(echoed->status.success()) << echoed->status.describe();
  // text() puts "\n" between lines and none after the last, while the input ends with one, so it
  // is added back.
  EXPECT_EQ(echoed->text(Stream::Stdout) + "\n", echo.expected);
}

TEST(Process, EnvironmentEditsAndWorkingFolderApply) {
  TempDir dir;
  // The child prints its folder with links resolved, so the path is resolved here too before the
  // two are compared as text.
  const auto folder = std::filesystem::canonical(dir.path());
  // Put in our own environment for the child to inherit: the edits remove QV_GONE and do not
  // mention QV_KEPT, which has to come through untouched.
  set_our_env("QV_GONE", "present");
  set_our_env("QV_KEPT", "kept");
  const EnvProbe probe = env_probe(folder);
  auto done = qv::platform::run(probe.options);
  // Taken away before the first assertion, which could return early and leave both set for later
  // tests.
  set_our_env("QV_GONE", nullptr);
  set_our_env("QV_KEPT", nullptr);
  ASSERT_TRUE(done) << done.error().text();
  ASSERT_EQ(done->lines.size(), 2u) << testing::PrintToString(done->lines);
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::equivalent(done->lines[0].text, folder, ec)) << done->lines[0].text;
  if (!kWindows) {
    EXPECT_EQ(done->lines[0], out(folder.string()));  // cmd's `cd` may spell it otherwise
  }
  EXPECT_EQ(done->lines[1], out(probe.values));
}

TEST(Process, FinishesWhileAGrandchildHoldsTheStreams) {
  // The child's own line must come and its exit be seen while the grandchild
  // still holds stdout; the grandchild's later line still arrives.
  TempDir dir;
  auto p = Process::start(leaves_late_writer(dir.path()));
  ASSERT_TRUE(p) << p.error().text();
  auto status = p->wait_for(kPatience);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe();
  // "late" cannot be here yet, because the grandchild writes it only once "go" exists, and that
  // file is made on the next line.
  EXPECT_THAT(p->take_lines(), ElementsAre(out("mine")));
  qv::test::write_file(dir / "go", "1");
  // The streams are still read after the child's exit has been reported, so a line from the
  // surviving writer reaches the queue.
  EXPECT_EQ(p->next_line(kPatience), out("late"));
}

TEST(Process, InheritedOutputIsNotCaptured) {
  ProcessOptions options = shell("exit 0");
  options.output = OutputMode::Inherit;
  auto p = Process::start(options);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->wait().success());
  EXPECT_EQ(p->next_line(kPatience), std::nullopt);  // no streams: returns at once
}

TEST(Process, LinesGoToTheCallbackAlone) {
  std::vector<OutputLine> seen;  // only the reader thread touches it before wait() returns
  ProcessOptions options = shell(Script{"echo a; echo b >&2; echo c", "echo a& echo b>&2& echo c"}.here());
  // With the queue off, the callback is the only way to get the lines, and take_lines() has to
  // come back empty.
  options.queue_lines = false;
  options.on_line = [&](const OutputLine& line) { seen.push_back(line); };
  auto p = Process::start(options);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->wait().success());
  EXPECT_TRUE(p->take_lines().empty());
  // stdout and stderr are separate pipes, so where "b" falls among the others is not fixed. The
  // checks count the stdout lines and look for "b" anywhere.
  EXPECT_EQ(std::ranges::count(seen, Stream::Stdout, &OutputLine::stream), 2);
  EXPECT_THAT(seen, testing::Contains(err("b")));
}

}  // namespace

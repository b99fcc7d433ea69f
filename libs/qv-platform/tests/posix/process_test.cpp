#include "qv-platform/process.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qv-platform/process_shared.h"

namespace {

using namespace std::chrono_literals;
using qv::platform::EnvEdit;
using qv::platform::ExitStatus;
using qv::platform::InputMode;
using qv::platform::OutputLine;
using qv::platform::OutputMode;
using qv::platform::Process;
using qv::platform::ProcessOptions;
using qv::platform::Stream;
using testing::ElementsAre;

// Generous: a loaded machine must not fail a test; a hang is what this catches.
constexpr auto kPatience = 20s;

ProcessOptions shell(std::string script) { return ProcessOptions{.argv = {"sh", "-c", std::move(script)}}; }

OutputLine out(std::string text) { return {Stream::Stdout, std::move(text)}; }
OutputLine err(std::string text) { return {Stream::Stderr, std::move(text)}; }

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::path(testing::TempDir()) / "qv_process_XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
    path_ = std::filesystem::canonical(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A process is gone when no process has its pid, or only a zombie waiting for init.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool becomes_gone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Process, LinesArriveWhileTheChildRuns) {
  TempDir dir;
  std::mutex mutex;
  std::vector<OutputLine> seen;
  auto options = shell("echo first; echo warn >&2; while [ ! -e go ]; do sleep 0.01; done; echo second");
  options.working_dir = dir.path();
  options.on_line = [&](const OutputLine& line) {
    std::lock_guard lock(mutex);
    seen.push_back(line);
  };
  auto p = Process::start(options);
  ASSERT_TRUE(p) << p.error().text();

  std::vector<OutputLine> early;
  for (int i = 0; i < 2; ++i) {
    auto line = p->next_line(kPatience);
    ASSERT_TRUE(line);
    early.push_back(*line);
  }
  // The child is waiting for "go": it cannot have finished.
  EXPECT_THAT(early, testing::UnorderedElementsAre(out("first"), err("warn")));
  EXPECT_EQ(p->poll(), std::nullopt);
  EXPECT_EQ(p->wait_for(20ms), std::nullopt);

  std::ofstream(dir.path() / "go").put('1');
  auto status = p->wait_for(kPatience);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_THAT(p->take_lines(), ElementsAre(out("second")));
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.back(), out("second"));
}

TEST(Process, StoppingKillsTheWholeTree) {
  for (bool by_destructor : {false, true}) {
    SCOPED_TRACE(by_destructor ? "destroyed" : "stopped");
    std::vector<pid_t> pids;
    {
      // Two grandchildren and a great-grandchild, all of which would outlive the test.
      auto p = Process::start(shell("sleep 600 & echo $!; sleep 600 & echo $!; "
                                    "sh -c 'sleep 600 & echo $!; wait' & wait"));
      ASSERT_TRUE(p) << p.error().text();
      pids.push_back(static_cast<pid_t>(p->pid()));
      for (int i = 0; i < 3; ++i) {
        auto line = p->next_line(kPatience);
        ASSERT_TRUE(line);
        pids.push_back(std::stoi(line->text));
      }
      for (pid_t pid : pids) ASSERT_FALSE(process_gone(pid)) << pid;
      if (!by_destructor) {
        p->stop();
        auto status = p->wait_for(kPatience);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, (ExitStatus{.code = 0, .signal = SIGKILL}));
        EXPECT_EQ(status->describe(), "signal 9 (Killed)");
      }
    }
    for (pid_t pid : pids) EXPECT_TRUE(becomes_gone(pid)) << pid;
  }
}

TEST(Process, StartFailuresNameTheProblem) {
  TempDir dir;
  std::ofstream(dir.path() / "plain.txt") << "not a program";
  const auto plain = (dir.path() / "plain.txt").string();
  struct Case {
    ProcessOptions options;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{.argv = {"qv-no-such-program", "x"}}, "program qv-no-such-program was not found on PATH"},
      {{.argv = {"/nonexistent/qv-tool"}}, "program /nonexistent/qv-tool does not exist"},
      {{.argv = {plain}}, "program " + plain + " is not an executable file"},
      {{.argv = {dir.path().string() + "/"}}, "program " + dir.path().string() + "/ is not an executable file"},
      {{.argv = {"true"}, .working_dir = dir.path() / "missing"},
       "working folder " + (dir.path() / "missing").string() + " does not exist"},
      {{.argv = {}}, "no program was given to start"},
      {{.argv = {"true"}, .env = {EnvEdit::set("A=B", "c")}}, "environment variable name \"A=B\" is not valid"},
      // The lookup uses the child's PATH.
      {{.argv = {"sh"}, .env = {EnvEdit::remove("PATH")}}, "program sh was not found on PATH"},
  };
  for (const auto& c : cases) {
    auto p = Process::start(c.options);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().text(), c.text);
  }
}

TEST(Process, BothStreamsAndStdinFlowWithoutStalling) {
  // Far more than a pipe holds on each stream, written at the same time.
  auto p = qv::platform::run(shell("yes out | head -n 200000 & yes err | head -n 150000 >&2; wait"));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->status.success());
  size_t outs = 0, errs = 0, wrong = 0;
  for (const auto& line : p->lines) {
    (line.stream == Stream::Stdout ? outs : errs) += 1;
    wrong += line.text != (line.stream == Stream::Stdout ? "out" : "err");
  }
  EXPECT_EQ(outs, 200000u);
  EXPECT_EQ(errs, 150000u);
  EXPECT_EQ(wrong, 0u);

  // cat echoes its input while we are still writing it.
  std::string input;
  for (int i = 0; i < 100000; ++i) input += fmt::format("line {}\n", i);
  ProcessOptions cat{.argv = {"cat"}, .input_mode = InputMode::Text, .input = input};
  auto echoed = qv::platform::run(cat);
  ASSERT_TRUE(echoed) << echoed.error().text();
  EXPECT_EQ(echoed->text(Stream::Stdout) + "\n", input);
}

TEST(Process, EnvironmentEditsAndWorkingFolderApply) {
  TempDir dir;
  const auto tool = dir.path() / "qv-test-tool";
  std::ofstream(tool) << "#!/bin/sh\npwd\necho \"${QV_SET-unset} ${QV_GONE-unset} ${QV_KEPT-unset}\"\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  setenv("QV_GONE", "present", 1);
  setenv("QV_KEPT", "kept", 1);
  ProcessOptions options{
      .argv = {"qv-test-tool"},
      .working_dir = dir.path(),
      .env = {EnvEdit::set("QV_SET", "first"), EnvEdit::remove("QV_GONE"), EnvEdit::set("QV_SET", "with space"),
              EnvEdit::set("PATH", dir.path().string() + ":/usr/bin:/bin")},
  };
  auto done = qv::platform::run(options);
  unsetenv("QV_GONE");
  unsetenv("QV_KEPT");
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_THAT(done->lines, ElementsAre(out(dir.path().string()), out("with space unset kept")));
}

TEST(Process, ExitStatusesAndOutputEdges) {
  struct Case {
    std::string script;
    ExitStatus status;
    std::string describe;
    std::vector<OutputLine> lines;
  };
  const std::vector<Case> cases = {
      {"exit 3", {.code = 3}, "exit code 3", {}},
      {"printf 'a\\r\\nb'", {}, "exit code 0", {out("a"), out("b")}},  // last line without a break
      {"echo x; kill -TERM $$", {.signal = SIGTERM}, "signal 15 (Terminated)", {out("x")}},
      {"printf '\\n\\n' >&2", {}, "exit code 0", {err(""), err("")}},
  };
  for (const auto& c : cases) {
    auto done = qv::platform::run(shell(c.script));
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->status, c.status) << c.script;
    EXPECT_EQ(done->status.describe(), c.describe);
    EXPECT_EQ(done->lines, c.lines) << c.script;
  }
}

TEST(Process, FinishesWhileAGrandchildHoldsTheStreams) {
  // The shell exits at once; its background child keeps stdout open. The
  // shell's own line must still come, and its exit must still be seen.
  auto p = Process::start(shell("echo mine; sleep 600 &"));
  ASSERT_TRUE(p) << p.error().text();
  auto status = p->wait_for(kPatience);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_THAT(p->take_lines(), ElementsAre(out("mine")));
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
  ProcessOptions options = shell("echo a; echo b >&2; echo c");
  options.queue_lines = false;
  options.on_line = [&](const OutputLine& line) { seen.push_back(line); };
  auto p = Process::start(options);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->wait().success());
  EXPECT_TRUE(p->take_lines().empty());
  EXPECT_EQ(std::ranges::count(seen, Stream::Stdout, &OutputLine::stream), 2);
  EXPECT_THAT(seen, testing::Contains(err("b")));
}

TEST(FindProgram, SearchesThePathList) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "a");
  std::filesystem::create_directory(dir.path() / "b");
  for (auto sub : {"a", "b"}) std::ofstream(dir.path() / sub / "tool") << "#!/bin/sh\n";
  std::filesystem::permissions(dir.path() / "b" / "tool", std::filesystem::perms::owner_all);
  // a/tool is not executable and is passed over; empty entries are never the current folder.
  const auto list = "::" + (dir.path() / "a").string() + ":" + (dir.path() / "b").string();
  auto found = qv::platform::find_program("tool", list);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, dir.path() / "b" / "tool");
  EXPECT_FALSE(qv::platform::find_program("tool", "::"));
  auto sh = qv::platform::find_program("sh");
  ASSERT_TRUE(sh) << sh.error().text();
  EXPECT_TRUE(sh->is_absolute());
}

}  // namespace

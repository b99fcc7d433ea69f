// Processes against Windows' own programs: cmd.exe and find.exe.
#include "qv-platform/process.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <tlhelp32.h>

#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qv-platform/win32/win32_util.h"
#include "tests/support/temp_dir.h"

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
using qv::platform::win32::Handle;
using qv::test::TempDir;
using qv::test::write_file;
using testing::ElementsAre;

// Generous: a loaded machine must not fail a test; a hang is what this catches.
constexpr auto kPatience = 20s;

ProcessOptions cmd(std::string line) { return ProcessOptions{.argv = {"cmd.exe", "/d", "/c", std::move(line)}}; }

}  // namespace

namespace qv::platform {
void PrintTo(const OutputLine& line, std::ostream* os) {
  *os << (line.stream == Stream::Stdout ? "out" : "err") << "(" << testing::PrintToString(line.text) << ")";
}
}  // namespace qv::platform

namespace {

OutputLine out(std::string text) { return {Stream::Stdout, std::move(text)}; }
OutputLine err(std::string text) { return {Stream::Stderr, std::move(text)}; }

// Every process below `root` in the parent chain, as the system lists them now.
std::vector<DWORD> descendants(DWORD root) {
  std::vector<std::pair<DWORD, DWORD>> links;  // pid, parent
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  if (snapshot && Process32FirstW(snapshot.get(), &entry)) {
    do links.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID);
    while (Process32NextW(snapshot.get(), &entry));
  }
  std::vector<DWORD> found = {root};
  for (size_t i = 0; i < found.size(); ++i)
    for (const auto& [pid, parent] : links)
      if (parent == found[i] && std::ranges::find(found, pid) == found.end()) found.push_back(pid);
  found.erase(found.begin());
  return found;
}

TEST(Process, EchoLinesAndExitCodes) {
  struct Case {
    std::string line;
    ExitStatus status;
    std::string describe;
    std::vector<OutputLine> lines;
  };
  const std::vector<Case> cases = {
      {"echo one& echo two", {}, "exit code 0", {out("one"), out("two")}},
      {"echo warn>&2& exit 3", {.code = 3}, "exit code 3", {err("warn")}},
      {"exit -1", {.code = -1}, "exit code 0xffffffff", {}},
      {"echo.", {}, "exit code 0", {out("")}},
  };
  for (const auto& c : cases) {
    auto done = qv::platform::run(cmd(c.line));
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->status, c.status) << c.line;
    EXPECT_EQ(done->status.describe(), c.describe);
    EXPECT_EQ(done->lines, c.lines) << c.line;
  }
}

TEST(Process, LinesArriveWhileTheChildRuns) {
  TempDir dir;
  // The batch file waits for "go", which the test writes only after it has seen the first lines.
  write_file(dir / "steps.cmd",
             "@echo off\r\necho first\r\necho warn>&2\r\n:wait\r\nif not exist go goto wait\r\necho second\r\n");
  std::mutex mutex;
  std::vector<OutputLine> seen;
  ProcessOptions options{.argv = {(dir / "steps.cmd").string()}, .working_dir = dir.path()};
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
  EXPECT_THAT(early, testing::UnorderedElementsAre(out("first"), err("warn")));
  EXPECT_EQ(p->poll(), std::nullopt);

  write_file(dir / "go", "1");
  auto status = p->wait_for(kPatience);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_THAT(p->take_lines(), ElementsAre(out("second")));
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.back(), out("second"));
}

TEST(Process, StoppingKillsTheWholeTree) {
  TempDir dir;
  // The batch file's cmd starts a second cmd, which loops until it is killed.
  write_file(dir / "outer.cmd", "@cmd.exe /d /c inner.cmd\r\n");
  write_file(dir / "inner.cmd", "@echo ready\r\n:again\r\n@goto again\r\n");
  for (bool by_destructor : {false, true}) {
    SCOPED_TRACE(by_destructor ? "destroyed" : "stopped");
    std::vector<Handle> tree;
    {
      auto p = Process::start({.argv = {(dir / "outer.cmd").string()}, .working_dir = dir.path()});
      ASSERT_TRUE(p) << p.error().text();
      auto line = p->next_line(kPatience);
      ASSERT_TRUE(line);
      EXPECT_EQ(*line, out("ready"));
      for (DWORD pid : descendants(static_cast<DWORD>(p->pid()))) {
        Handle h(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        if (h) tree.push_back(std::move(h));
      }
      ASSERT_FALSE(tree.empty()) << "the grandchild was not found";
      for (const auto& h : tree) ASSERT_EQ(WaitForSingleObject(h.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
      if (!by_destructor) {
        p->stop();
        auto status = p->wait_for(kPatience);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, (ExitStatus{.code = 1}));
      }
    }
    for (const auto& h : tree) {
      EXPECT_EQ(WaitForSingleObject(h.get(), static_cast<DWORD>(kPatience / 1ms)), static_cast<DWORD>(WAIT_OBJECT_0));
    }
  }
}

TEST(Process, StartFailuresNameTheProblem) {
  TempDir dir;
  write_file(dir / "tool.cmd", "@echo %1\r\n");
  const auto batch = (dir / "tool.cmd").string();
  const auto missing_dir = (dir / "missing").string();
  struct Case {
    ProcessOptions options;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{.argv = {"qv-no-such-program", "x"}}, "program qv-no-such-program was not found on PATH"},
      {{.argv = {"C:\\nonexistent\\qv-tool.exe"}}, "program C:\\nonexistent\\qv-tool.exe does not exist"},
      {{.argv = {"cmd.exe"}, .working_dir = dir / "missing"}, "working folder " + missing_dir + " does not exist"},
      {{.argv = {}}, "no program was given to start"},
      {{.argv = {"cmd.exe"}, .env = {EnvEdit::set("A=B", "c")}}, "environment variable name \"A=B\" is not valid"},
      // The lookup uses the child's PATH; names of variables ignore case.
      {{.argv = {"cmd.exe"}, .env = {EnvEdit::remove("path")}}, "program cmd.exe was not found on PATH"},
      // cmd.exe would expand %PATH% inside the batch file's arguments.
      {{.argv = {batch, "a%PATH%"}}, "the argument a%PATH% cannot be passed safely to the batch file " + batch},
  };
  for (const auto& c : cases) {
    auto p = Process::start(c.options);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().text(), c.text);
  }
}

TEST(Process, EnvironmentEditsAndWorkingFolderApply) {
  TempDir dir;
  SetEnvironmentVariableW(L"QV_GONE", L"present");
  SetEnvironmentVariableW(L"QV_KEPT", L"kept");
  // "cmd" without ".exe" is found through PATHEXT.
  ProcessOptions options{
      .argv = {"cmd", "/d", "/c", "cd& echo [%QV_SET%] [%QV_GONE%] [%QV_KEPT%]"},
      .working_dir = dir.path(),
      .env = {EnvEdit::set("QV_SET", "first"), EnvEdit::remove("qv_gone"), EnvEdit::set("qv_set", "with space")},
  };
  auto done = qv::platform::run(options);
  SetEnvironmentVariableW(L"QV_GONE", nullptr);
  SetEnvironmentVariableW(L"QV_KEPT", nullptr);
  ASSERT_TRUE(done) << done.error().text();
  ASSERT_EQ(done->lines.size(), 2u) << testing::PrintToString(done->lines);
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::equivalent(done->lines[0].text, dir.path(), ec)) << done->lines[0].text;
  // An unset variable stays as written.
  EXPECT_EQ(done->lines[1], out("[with space] [%QV_GONE%] [kept]"));
}

// Each stream carries more than a pipe holds (64 KiB); kept near that, since
// wine moves pipe data slowly.
TEST(Process, BothStreamsAndStdinFlowWithoutStalling) {
  TempDir dir;
  std::string outs, errs;
  for (int i = 0; i < 20000; ++i) outs += "out\r\n";
  for (int i = 0; i < 14000; ++i) errs += "err\r\n";
  write_file(dir / "out.txt", outs);
  write_file(dir / "err.txt", errs);
  ProcessOptions both = cmd("type out.txt& type err.txt 1>&2");
  both.working_dir = dir.path();
  auto p = qv::platform::run(both);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->status.success()) << p->status.describe();
  size_t n_out = 0, n_err = 0, wrong = 0;
  for (const auto& line : p->lines) {
    (line.stream == Stream::Stdout ? n_out : n_err) += 1;
    wrong += line.text != (line.stream == Stream::Stdout ? "out" : "err");
  }
  EXPECT_EQ(n_out, 20000u);
  EXPECT_EQ(n_err, 14000u);
  EXPECT_EQ(wrong, 0u);

  // find.exe passes on the lines of its input that hold the text, while we are still writing.
  std::string input, expected;
  for (int i = 0; i < 8000; ++i) {
    input += fmt::format("line {}\r\n", i);
    expected += fmt::format("line {}\n", i);
  }
  input += "other\r\n";
  ProcessOptions find{.argv = {"find.exe", "line"}, .input_mode = InputMode::Text, .input = input};
  auto found = qv::platform::run(find);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_TRUE(found->status.success()) << found->status.describe();
  EXPECT_EQ(found->text(Stream::Stdout) + "\n", expected);
}

TEST(Process, FinishesWhileAGrandchildHoldsTheStreams) {
  TempDir dir;
  // cmd exits at once; the second cmd it started without waiting keeps
  // stdout open, and writes to it once "go" exists.
  write_file(dir / "late.cmd", "@echo off\r\n:wait\r\nif not exist go goto wait\r\necho late\r\n:again\r\ngoto again\r\n");
  auto p = Process::start({.argv = {"cmd.exe", "/d", "/c", "echo mine& start /b cmd.exe /d /c late.cmd"}, .working_dir = dir.path()});
  ASSERT_TRUE(p) << p.error().text();
  auto status = p->wait_for(kPatience);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_THAT(p->take_lines(), ElementsAre(out("mine")));
  write_file(dir / "go", "1");
  EXPECT_EQ(p->next_line(kPatience), out("late"));
}

TEST(Process, InheritedOutputIsNotCaptured) {
  ProcessOptions options = cmd("exit 0");
  options.output = OutputMode::Inherit;
  auto p = Process::start(options);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE(p->wait().success());
  EXPECT_EQ(p->next_line(kPatience), std::nullopt);  // no streams: returns at once
}

TEST(FindProgram, SearchesThePathListWithExtensions) {
  TempDir dir;
  std::filesystem::create_directory(dir / "a");
  std::filesystem::create_directory(dir / "b");
  write_file(dir / "a" / "tool.txt", "not a program");
  write_file(dir / "b" / "tool.cmd", "@echo tool\r\n");
  // PATHEXT decides: a/tool.txt is passed over, b/tool.cmd is found; empty entries are skipped.
  const auto list = ";;" + (dir / "a").string() + ";\"" + (dir / "b").string() + "\"";
  auto found = qv::platform::find_program("tool", list);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_TRUE(std::filesystem::equivalent(*found, dir / "b" / "tool.cmd"));
  EXPECT_FALSE(qv::platform::find_program("tool", ";;"));
  auto shell = qv::platform::find_program("cmd");
  ASSERT_TRUE(shell) << shell.error().text();
  EXPECT_TRUE(shell->is_absolute());
  EXPECT_EQ(shell->filename(), "cmd.exe");
}

}  // namespace

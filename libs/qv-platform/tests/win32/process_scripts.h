#pragma once
// The Windows side of process_test.cpp: its behaviours as cmd.exe lines and
// batch files (find.exe for input), and what the system says about a process tree.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qv-core/utf8.h"
#include "qv-platform/process.h"
#include "qv-platform/tests/process_behaviours.h"
#include "qv-platform/win32/win32_util.h"
#include "tests/support/temp_dir.h"

namespace qv::platform::test {

inline constexpr bool kWindows = true;

inline ProcessOptions shell(std::string line) { return ProcessOptions{.argv = {"cmd.exe", "/d", "/c", std::move(line)}}; }

// Writes "first", "warn" (stderr), waits for a file "go" in `dir`, then writes "second".
inline ProcessOptions waits_for_go(const std::filesystem::path& dir) {
  qv::test::write_file(dir / "steps.cmd",
                       "@echo off\r\necho first\r\necho warn>&2\r\n:wait\r\nif not exist go goto wait\r\necho second\r\n");
  return ProcessOptions{.argv = {(dir / "steps.cmd").string()}, .working_dir = dir};
}

// Writes "mine" and exits at once, leaving a second cmd (started without
// waiting) on its stdout that writes "late" once "go" exists in `dir`, then lives on.
inline ProcessOptions leaves_late_writer(const std::filesystem::path& dir) {
  qv::test::write_file(dir / "late.cmd",
                       "@echo off\r\n:wait\r\nif not exist go goto wait\r\necho late\r\n:again\r\ngoto again\r\n");
  ProcessOptions o = shell("echo mine& start /b cmd.exe /d /c late.cmd");
  o.working_dir = dir;
  return o;
}

// Each stream carries more than a pipe holds (64 KiB); kept near that, since
// wine moves pipe data slowly.
inline Flood flood(const std::filesystem::path& dir) {
  std::string outs, errs;
  for (int i = 0; i < 20000; ++i) outs += "out\r\n";
  for (int i = 0; i < 14000; ++i) errs += "err\r\n";
  qv::test::write_file(dir / "out.txt", outs);
  qv::test::write_file(dir / "err.txt", errs);
  ProcessOptions o = shell("type out.txt& type err.txt 1>&2");
  o.working_dir = dir;
  return {o, 20000, 14000};
}

// find.exe passes on the lines of its input that hold the text, while we are still writing.
inline Echo echo_input() {
  std::string input, expected;
  for (int i = 0; i < 8000; ++i) {
    input += fmt::format("line {}\r\n", i);
    expected += fmt::format("line {}\n", i);
  }
  input += "other\r\n";
  return {ProcessOptions{.argv = {"find.exe", "line"}, .input_mode = InputMode::Text, .input = input}, expected};
}

inline void set_our_env(const char* name, const char* value) {
  SetEnvironmentVariableW(utf8_to_wide(name).c_str(), value ? utf8_to_wide(value).c_str() : nullptr);
}

// cmd (found through PATHEXT) prints its folder, then QV_SET, QV_GONE and
// QV_KEPT after the edits, whose names are given in another case. An unset
// variable stays as written.
inline EnvProbe env_probe(const std::filesystem::path& dir) {
  return {ProcessOptions{
              .argv = {"cmd", "/d", "/c", "cd& echo [%QV_SET%] [%QV_GONE%] [%QV_KEPT%]"},
              .working_dir = dir,
              .env = {EnvEdit::set("QV_SET", "first"), EnvEdit::remove("qv_gone"), EnvEdit::set("qv_set", "with space")},
          },
          "[with space] [%QV_GONE%] [kept]"};
}

// A program to start where any will do, one that is not there, and the
// rows only this system has.
inline const std::string kAnyProgram = "cmd.exe";
inline const std::string kMissingProgram = "C:\\nonexistent\\qv-tool.exe";
inline std::vector<StartFailure> own_start_failures(const std::filesystem::path& dir) {
  qv::test::write_file(dir / "tool.cmd", "@echo %1\r\n");
  const auto batch = (dir / "tool.cmd").string();
  return {
      // The lookup uses the child's PATH; names of variables ignore case.
      {{.argv = {"cmd.exe"}, .env = {EnvEdit::remove("path")}}, "program cmd.exe was not found on PATH"},
      // cmd.exe would expand %PATH% inside the batch file's arguments.
      {{.argv = {batch, "a%PATH%"}}, "the argument a%PATH% cannot be passed safely to the batch file " + batch},
  };
}

// A batch file whose cmd starts a second cmd that loops until it is killed,
// and what the system knows of the tree.
class Tree {
 public:
  static ProcessOptions options(const std::filesystem::path& dir) {
    qv::test::write_file(dir / "outer.cmd", "@cmd.exe /d /c inner.cmd\r\n");
    qv::test::write_file(dir / "inner.cmd", "@echo ready\r\n:again\r\n@goto again\r\n");
    return ProcessOptions{.argv = {(dir / "outer.cmd").string()}, .working_dir = dir};
  }
  // The tree's members below the child, once the innermost has said "ready".
  static std::optional<Tree> watch(Process& p, std::chrono::milliseconds patience) {
    auto line = p.next_line(patience);
    if (!line || line->text != "ready") return std::nullopt;
    Tree tree;
    for (DWORD pid : descendants(static_cast<DWORD>(p.pid()))) {
      win32::Handle h(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
      if (h) tree.members_.push_back(std::move(h));
    }
    if (tree.members_.empty()) return std::nullopt;  // the grandchild was not found
    return tree;
  }
  size_t size() const { return members_.size(); }
  bool all_running() const {
    return std::ranges::all_of(members_, [](const win32::Handle& h) { return WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT; });
  }
  bool all_end(std::chrono::milliseconds patience) const {
    return std::ranges::all_of(members_, [&](const win32::Handle& h) {
      return WaitForSingleObject(h.get(), static_cast<DWORD>(patience.count())) == WAIT_OBJECT_0;
    });
  }

 private:
  // Every process below `root` in the parent chain, as the system lists them now.
  static std::vector<DWORD> descendants(DWORD root) {
    std::vector<std::pair<DWORD, DWORD>> links;  // pid, parent
    win32::Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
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
  std::vector<win32::Handle> members_;
};
// How a stopped child ends: the job's exit code.
inline const ExitStatus kStoppedStatus{.code = 1};
inline const std::string kStoppedText = "exit code 1";

}  // namespace qv::platform::test

#pragma once
// The POSIX side of process_test.cpp: its behaviours as sh scripts, and what
// the system says about a process tree.

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "qv-platform/process.h"
#include "qv-platform/tests/process_behaviours.h"

namespace qv::platform::test {

inline constexpr bool kWindows = false;

inline ProcessOptions shell(std::string script) { return ProcessOptions{.argv = {"sh", "-c", std::move(script)}}; }

// Writes "first", "warn" (stderr), waits for a file "go" in `dir`, then writes "second".
inline ProcessOptions waits_for_go(const std::filesystem::path& dir) {
  ProcessOptions o = shell("echo first; echo warn >&2; while [ ! -e go ]; do sleep 0.01; done; echo second");
  o.working_dir = dir;
  return o;
}

// Writes "mine" and exits at once, leaving a background child on its stdout
// that writes "late" once "go" exists in `dir`, then lives on.
inline ProcessOptions leaves_late_writer(const std::filesystem::path& dir) {
  ProcessOptions o = shell("echo mine; (while [ ! -e go ]; do sleep 0.01; done; echo late; sleep 600) &");
  o.working_dir = dir;
  return o;
}

// Far more than a pipe holds on each stream, written at the same time.
inline Flood flood(const std::filesystem::path&) {
  return {shell("yes out | head -n 200000 & yes err | head -n 150000 >&2; wait"), 200000, 150000};
}

// A filter that passes its input on while we are still writing it.
inline Echo echo_input() {
  std::string input;
  for (int i = 0; i < 100000; ++i) input += fmt::format("line {}\n", i);
  return {ProcessOptions{.argv = {"cat"}, .input_mode = InputMode::Text, .input = input}, input};
}

inline void set_our_env(const char* name, const char* value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

// A tool found through an edited PATH that prints its folder, then QV_SET,
// QV_GONE and QV_KEPT after the edits: set, set again, removed.
inline EnvProbe env_probe(const std::filesystem::path& dir) {
  const auto tool = dir / "qv-test-tool";
  std::ofstream(tool) << "#!/bin/sh\npwd\necho \"${QV_SET-unset} ${QV_GONE-unset} ${QV_KEPT-unset}\"\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  return {ProcessOptions{
              .argv = {"qv-test-tool"},
              .working_dir = dir,
              .env = {EnvEdit::set("QV_SET", "first"), EnvEdit::remove("QV_GONE"),
                      EnvEdit::set("QV_SET", "with space"), EnvEdit::set("PATH", dir.string() + ":/usr/bin:/bin")},
          },
          "with space unset kept"};
}

// A program to start where any will do, one that is not there, and the
// rows only this system has.
inline const std::string kAnyProgram = "true";
inline const std::string kMissingProgram = "/nonexistent/qv-tool";
inline std::vector<StartFailure> own_start_failures(const std::filesystem::path& dir) {
  std::ofstream(dir / "plain.txt") << "not a program";
  const auto plain = (dir / "plain.txt").string();
  return {
      {{.argv = {plain}}, "program " + plain + " is not an executable file"},
      {{.argv = {dir.string() + "/"}}, "program " + dir.string() + "/ is not an executable file"},
      // The lookup uses the child's PATH.
      {{.argv = {"sh"}, .env = {EnvEdit::remove("PATH")}}, "program sh was not found on PATH"},
  };
}

// A child with two grandchildren and a great-grandchild, all of which would
// outlive the test, and what the system knows of them.
class Tree {
 public:
  static ProcessOptions options(const std::filesystem::path&) {
    return shell("sleep 600 & echo $!; sleep 600 & echo $!; sh -c 'sleep 600 & echo $!; wait' & wait");
  }
  // The tree's members, once the child has named them.
  static std::optional<Tree> watch(Process& p, std::chrono::milliseconds patience) {
    Tree tree;
    tree.pids_.push_back(static_cast<pid_t>(p.pid()));
    for (int i = 0; i < 3; ++i) {
      auto line = p.next_line(patience);
      if (!line) return std::nullopt;
      tree.pids_.push_back(std::stoi(line->text));
    }
    return tree;
  }
  size_t size() const { return pids_.size(); }
  bool all_running() const {
    for (pid_t pid : pids_)
      if (gone(pid)) return false;
    return true;
  }
  bool all_end(std::chrono::milliseconds patience) const {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (pid_t pid : pids_) {
      while (!gone(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return true;
  }

 private:
  // Gone: no process has the pid, or only a zombie waiting for init.
  static bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  }
  std::vector<pid_t> pids_;
};
// How a stopped child ends.
inline const ExitStatus kStoppedStatus{.code = 0, .signal = SIGKILL};
inline const std::string kStoppedText = "signal 9 (Killed)";

}  // namespace qv::platform::test

// A stand-in for an outside program (python, py, cmake, cmd, curl ...). It is
// installed under the name of the program it replaces and acts by that name:
// stand-ins.json in its own folder maps the name (without ".exe") to what it
// prints and how it ends, and every run appends one JSON line (its name, argv,
// working folder and environment) to stand-ins.jsonl there.
//
// Named cmd it also does the little of cmd that the launcher relies on:
// "/C start ..." only records; "/C <file>" runs the file as sh, except a cmd
// script (first line "@echo off"), whose "call" lines run their file as sh
// (honouring 1>nul and 2>nul) and whose "set" line prints the behaviour's
// "set" listing, standing in for the environment a vcvars script leaves.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>
#else
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include "qv-core/json.h"
#include "qv-core/utf8.h"

namespace {

namespace fs = std::filesystem;

struct Behaviour {
  std::string out, err;
  int exit_code = 0;
  unsigned sleep_ms = 0;
  std::vector<std::string> set_listing;  // cmd only
};

fs::path own_path() {
#if defined(_WIN32)
  std::wstring buffer(32768, L'\0');
  buffer.resize(GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size())));
  return fs::path(buffer);
#else
  // Stand-ins are copies or hard links, so the kernel's name is the installed one.
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec);
#endif
}

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> args;
#if defined(_WIN32)
  (void)argc, (void)argv;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  for (int i = 0; wide && i < count; ++i) args.push_back(qv::wide_to_utf8(wide[i]));
  if (wide) LocalFree(wide);
#else
  for (int i = 0; i < argc; ++i) args.push_back(qv::utf8_lossy(argv[i]));
#endif
  return args;
}

std::vector<std::string> environment() {
  std::vector<std::string> env;
#if defined(_WIN32)
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) env.push_back(qv::wide_to_utf8(p));
  if (block) FreeEnvironmentStringsW(block);
#else
  for (char** e = environ; *e; ++e) env.push_back(qv::utf8_lossy(*e));
#endif
  return env;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Behaviour behaviour_of(const fs::path& folder, const std::string& name) {
  Behaviour b;
  auto all = qv::json::parse(read_text(folder / "stand-ins.json"));
  if (!all) return b;
  const qv::json::Value* mine = all->find(name);
  if (!mine) return b;
  if (auto* v = mine->find("stdout")) b.out = v->str();
  if (auto* v = mine->find("stderr")) b.err = v->str();
  if (auto* v = mine->find("exit"); v && v->is_integer())
    b.exit_code = static_cast<int>(v->kind() == qv::json::Kind::UInt ? v->as_uint() : v->as_negint());
  if (auto* v = mine->find("sleep_ms"); v && v->is_integer()) b.sleep_ms = static_cast<unsigned>(v->as_uint());
  if (auto* v = mine->find("set"))
    for (const auto& line : v->items()) b.set_listing.push_back(line.str());
  return b;
}

void record(const fs::path& folder, const std::string& name, const std::vector<std::string>& args) {
  qv::json::Writer w;
  w.begin_object();
  w.key("program");
  w.string(name);
  w.key("argv");
  w.begin_array();
  for (const auto& a : args) w.string(a);
  w.end_array();
  std::error_code ec;
  const auto cwd = fs::current_path(ec).u8string();
  w.key("cwd");
  w.string(std::string(cwd.begin(), cwd.end()));
  w.key("env");
  w.begin_object();
  for (const auto& e : environment()) {
    const size_t eq = e.find('=', 1);
    if (eq == std::string::npos) continue;
    w.key(e.substr(0, eq));
    w.string(e.substr(eq + 1));
  }
  w.end_object();
  w.end_object();
  std::ofstream(folder / "stand-ins.jsonl", std::ios::binary | std::ios::app) << w.text() << '\n';
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  return true;
}

#if !defined(_WIN32)
// Runs `file` with sh; the redirections send its streams to the null device.
int run_sh(const std::string& file, const std::vector<std::string>& args, bool out_to_null, bool err_to_null) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (out_to_null) std::freopen("/dev/null", "w", stdout);
    if (err_to_null) std::freopen("/dev/null", "w", stderr);
    std::vector<char*> argv = {const_cast<char*>("sh"), const_cast<char*>(file.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv("/bin/sh", argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The cmd script forms the launcher writes: @echo off, call "<file>" with
// redirections, set.
int run_cmd_script(const std::string& script, const Behaviour& b) {
  std::string text = read_text(script);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("call \"")) {
      const size_t close = line.find('"', 6);
      if (close == std::string::npos) continue;
      const std::string rest = line.substr(close + 1);
      run_sh(line.substr(6, close - 6), {}, rest.find("1>nul") != std::string::npos,
             rest.find("2>nul") != std::string::npos);
    } else if (line == "set") {
      for (const auto& l : b.set_listing) std::printf("%s\r\n", l.c_str());
    }
  }
  return b.exit_code;
}
#endif

// cmd's part: nullopt when the arguments are not a form it handles.
std::optional<int> act_as_cmd(const std::vector<std::string>& args, const Behaviour& b) {
  if (args.size() < 3 || !same_ignoring_case(args[1], "/C")) return std::nullopt;
  if (same_ignoring_case(args[2], "start")) return 0;  // the window it would open is recorded, not shown
#if defined(_WIN32)
  (void)b;
  return std::nullopt;
#else
  if (read_text(args[2]).starts_with("@echo off")) return run_cmd_script(args[2], b);
  return run_sh(args[2], std::vector<std::string>(args.begin() + 3, args.end()), false, false);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self = own_path();
  const fs::path folder = self.parent_path();
  std::string name = qv::utf8_lossy(self.filename().string());
  if (name.size() > 4 && same_ignoring_case(name.substr(name.size() - 4), ".exe")) name.resize(name.size() - 4);

  const auto args = arguments(argc, argv);
  record(folder, name, args);
  const Behaviour b = behaviour_of(folder, name);
  std::fwrite(b.out.data(), 1, b.out.size(), stdout);
  std::fwrite(b.err.data(), 1, b.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  if (b.sleep_ms) std::this_thread::sleep_for(std::chrono::milliseconds(b.sleep_ms));
  if (same_ignoring_case(name, "cmd"))
    if (auto code = act_as_cmd(args, b)) return *code;
  return b.exit_code;
}

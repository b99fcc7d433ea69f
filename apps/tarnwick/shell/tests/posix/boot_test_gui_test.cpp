// "--boot-test" on the display (Xvfb in CI): the real launcher with a prepared
// data folder and game folder checks the game data, runs the decoded module
// once it is complete, writes last-boot.json and opens no game window.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/tarnwick/shell/tests/posix/program.h"
#include "tests/support/guest/guest_module.h"
#include "tests/support/nso_writer.h"
#include "tests/support/command_output.h"

namespace {

using tarnwick::test::LauncherCopy;
namespace fs = std::filesystem;

using qv::test::command_output;

// The names of every window on the display that has one.
std::set<std::string> window_names() {
  std::set<std::string> names;
  std::istringstream ids(command_output("xdotool search --name . 2>/dev/null"));
  for (std::string id; ids >> id;) {
    std::string name = command_output(fmt::format("xdotool getwindowname {} 2>/dev/null", id));
    while (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
  }
  return names;
}

constexpr std::string_view kGameSource = R"(
volatile long seen;
__attribute__((section(".text.qv_entry"), visibility("hidden"))) void entry(void) { seen += 1; }
void nnMain(void) { seen += 100; }
)";

std::string all_logs(const fs::path& logs) {
  std::string out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(logs, ec)) out += qv::test::read_file_text(e.path());
  return out;
}

TEST(ProgramBootTest, RunsTheDecodedModuleWithoutAGameWindow) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  if (!qv::boot::testing::guest_tools_available()) GTEST_SKIP() << "clang-14 and ld.lld-14 are needed for guest code";
  LauncherCopy copy;
  const fs::path data = copy.launcher() / "data";
  fs::create_directories(data);
  std::ofstream(copy.launcher() / "portable.txt");

  // The game folder: exefs/main declares exactly the decoded segments' sizes; a RomFS folder beside it.
  auto module = qv::boot::testing::build_guest_module("boot-test-game", kGameSource);
  ASSERT_TRUE(module) << module.error().text();
  const fs::path game = copy.root() / "game";
  qv::test::NsoContents nso;
  nso.module_name = "main";
  const auto round = [](size_t n) { return uint32_t((n + 0xFFF) / 0x1000 * 0x1000); };
  nso.text = {module->text, true, 0};
  nso.rodata = {module->rodata, true, round(module->text.size())};
  nso.data = {module->data, true, round(nso.rodata.memory_offset + module->rodata.size())};
  qv::test::write_file(game / "exefs" / "main", qv::test::write_nso(nso));
  qv::test::write_file(game / "exefs" / "main.npdm", qv::test::write_npdm("Application", 0));
  qv::test::write_file(game / "romfs" / "data" / "readme.txt", "romfs");
  std::ofstream(data / "config.json") << fmt::format(
      R"({{"paths": {{"game_root": "{}", "decoded": "{}"}}, "runtime": {{"max_steps": 100000, "heap_mib": 64}}}})",
      game.string(), module->dir.string());

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    chdir(copy.root().c_str());
    setenv("APPDATA", copy.appdata().c_str(), 1);
    execl(copy.exe().c_str(), "tarnwick", "--boot-test", nullptr);
    _exit(127);
  }
  const fs::path report = data / "last-boot.json";
  std::set<std::string> seen;
  for (int i = 0; i < 300 && !fs::exists(report); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const auto& name : window_names()) seen.insert(name);
  }
  for (const auto& name : window_names()) seen.insert(name);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);

  ASSERT_TRUE(fs::exists(report)) << "no last-boot.json after 60 s; the task logs:\n" << all_logs(data / "logs");
  const std::string text = qv::test::read_file_text(report);
  EXPECT_TRUE(text.starts_with("{\n  \"module\": \"")) << text;
  EXPECT_NE(text.find("\"stop\": {\n    \"kind\": \"entry_returned\"\n  },"), std::string::npos) << text;
  EXPECT_EQ(seen, std::set<std::string>{"Tarnwick"});
}

}  // namespace

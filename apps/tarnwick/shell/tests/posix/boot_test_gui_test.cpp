// "--boot-test" on the display (Xvfb in CI): the real launcher with a prepared
// data folder and game folder checks the game data, runs the decoded module
// once it is complete, writes last-boot.json and opens no game window; beside
// "--build-engine", which this system refuses, it says so once and runs the boot test all the same.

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
#include "tarnwick/toolchain/deps.h"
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

struct BootRun {
  bool reported = false;
  std::string report, err, logs;
  bool engine_log = false;  // an engine task ran
  std::set<std::string> windows;  // every window name seen while it ran
};

// The launcher copy started with `args` on a prepared data folder and game
// folder, stopped once last-boot.json is written (or after 60 s).
BootRun run_boot_test(const qv::boot::testing::GuestModule& module, const std::vector<std::string>& args) {
  LauncherCopy copy;
  const fs::path data = copy.launcher() / "data";
  fs::create_directories(data);
  std::ofstream(copy.launcher() / "portable.txt");

  // The game folder: exefs/main declares exactly the decoded segments' sizes; a RomFS folder beside it.
  const fs::path game = copy.root() / "game";
  qv::test::NsoContents nso;
  nso.module_name = "main";
  const auto round = [](size_t n) { return uint32_t((n + 0xFFF) / 0x1000 * 0x1000); };
  nso.text = {module.text, true, 0};
  nso.rodata = {module.rodata, true, round(module.text.size())};
  nso.data = {module.data, true, round(nso.rodata.memory_offset + module.rodata.size())};
  qv::test::write_file(game / "exefs" / "main", qv::test::write_nso(nso));
  qv::test::write_file(game / "exefs" / "main.npdm", qv::test::write_npdm("Application", 0));
  qv::test::write_file(game / "romfs" / "data" / "readme.txt", "romfs");
  std::ofstream(data / "config.json") << fmt::format(
      R"({{"paths": {{"game_root": "{}", "decoded": "{}"}}, "runtime": {{"max_steps": 100000, "heap_mib": 64}}}})",
      game.string(), module.dir.string());

  const fs::path err = copy.root() / "stderr.txt";
  const pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    chdir(copy.root().c_str());
    setenv("APPDATA", copy.appdata().c_str(), 1);
    if (!freopen(err.c_str(), "w", stderr)) _exit(126);
    std::vector<char*> argv{const_cast<char*>("tarnwick")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(copy.exe().c_str(), argv.data());
    _exit(127);
  }
  const fs::path report = data / "last-boot.json";
  BootRun run;
  for (int i = 0; i < 300 && !fs::exists(report); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const auto& name : window_names()) run.windows.insert(name);
  }
  for (const auto& name : window_names()) run.windows.insert(name);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  run.reported = fs::exists(report);
  if (run.reported) run.report = qv::test::read_file_text(report);
  run.err = qv::test::read_file_text(err);
  run.logs = all_logs(data / "logs");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / "logs", ec))
    run.engine_log = run.engine_log || e.path().filename().string().starts_with("engine-");
  return run;
}

size_t count_of(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(ProgramBootTest, RunsTheDecodedModuleWithoutAGameWindow) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  if (!qv::boot::testing::guest_tools_available()) GTEST_SKIP() << "clang-14 and ld.lld-14 are needed for guest code";
  auto module = qv::boot::testing::build_guest_module("boot-test-game", kGameSource);
  ASSERT_TRUE(module) << module.error().text();
  // Beside the boot test, a build this system refuses is said once and the boot test still runs.
  const std::string refusal = "build-engine: The game is built on Windows; this system checks, decodes and boot-tests it\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--boot-test"}, std::vector<std::string>{"--boot-test", "--build-engine"}}) {
    const bool refused = args.size() == 2 && !tarnwick::kBuildsGameHere;
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const BootRun run = run_boot_test(*module, args);
    ASSERT_TRUE(run.reported) << "no last-boot.json after 60 s; the task logs:\n" << run.logs << run.err;
    EXPECT_TRUE(run.report.starts_with("{\n  \"module\": \"")) << run.report;
    EXPECT_NE(run.report.find("\"stop\": {\n    \"kind\": \"entry_returned\"\n  },"), std::string::npos) << run.report;
    EXPECT_EQ(run.windows, std::set<std::string>{"Tarnwick"});
    EXPECT_EQ(count_of(run.err, "build-engine: "), refused ? 1u : 0u) << run.err;
    if (refused) {
      EXPECT_NE(run.err.find(refusal), std::string::npos) << run.err;
    }
    EXPECT_FALSE(run.engine_log);
  }
}

}  // namespace

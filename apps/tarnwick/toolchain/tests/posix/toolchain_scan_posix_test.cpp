/*
 * Plants a machine under a ToolchainWorld, asks cached_toolchain for its tools and follows the
 * answer into the environment of a real task child. A complete machine gives the child the Visual
 * Studio variables with the tool folders in front of `PATH`; a failed scan gives it the `PATH`
 * override alone. The result is kept until a restart, and the two tests expect opposite ones
 * without resetting it, so each needs a process of its own.
 */
#include "tarnwick/toolchain/scan.h"

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/tarnwick/toolchain/tests/posix/scan_world.h"
#include "tarnwick/jobs/bodies.h"
#include "tarnwick/tasks/runner.h"
#include "tarnwick/toolchain/path_override.h"
#include "tests/support/stand_ins.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using qv::test::install_stand_in;
using qv::test::read_file_text;
using qv::test::write_file;
namespace fs = std::filesystem;
using Pairs = qv::platform::EnvPairs;

// What a build child of a task gets, as `env` prints it.
std::map<std::string, std::string> task_child_env(const fs::path& folder) {
  TaskCtx ctx;
  ctx.state = std::make_shared<SharedTaskState>();
  ctx.log = std::make_shared<TaskLog>();
  ctx.cancel = std::make_shared<std::atomic<bool>>(false);
  ctx.progress = std::make_shared<std::atomic<uint64_t>>(0);
  // The folder must already exist, since the shell writes env.txt there. nullopt means that the
  // command succeeded.
  EXPECT_EQ(run_task_command(ctx, folder, "sh", {"-c", "env > env.txt"}, {}), std::nullopt);
  std::map<std::string, std::string> vars;
  std::istringstream in(read_file_text(folder / "env.txt"));
  // Splits at the first `=`, so a value may contain more of them. Lines without one are skipped.
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  return vars;
}

// Calls the getter from eight threads at once and expects one address from all of them. The vector
// has its full size before the threads start, so each writes to a slot that does not move and no
// lock is needed; the slots are read only after the joins.
template <typename T>
const T* same_from_threads(const T& (*get)()) {
  std::vector<const T*> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s, get] { s = &get(); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, seen.front());
  return seen.front();
}

TEST(ToolchainScan, ACompleteMachineGivesEveryBuildChildItsPairs) {
  ToolchainWorld world;
  const fs::path bin = world.root() / "bin", llvm = world.root() / "llvm";
  ToolchainWorld::set("PATH", bin.string() + ":/usr/bin:/bin");
  plant_vs(world, {{"vs22", "17.14.36301.6"}});
  const fs::path toolset = plant_toolset(world.root() / "vs22", "14.44.35207");
  plant_kits_sdk(world, "10.0.22621.0");
  plant_tool(llvm, "clang-cl", "clang version 23.1.5\n");
  // An empty file is enough: the scan succeeds although this could not run as a linker.
  write_file(llvm / "lld-link", "");
  plant_tool(llvm, "cmake", "cmake version 3.29.2\n");
  plant_tool(llvm, "ninja", "1.12.0\n");
  ToolchainWorld::set("NX_LLVM", llvm.string());
  // Answers in place of a shell that has run vcvars64.bat. `Other` is there to be dropped: it is
  // missing from the expected pairs below.
  install_stand_in(bin, "cmd", {.set = {"INCLUDE=vs/include", "LIB=vs/lib", "PATH=vs/bin",
                                        "VCToolsInstallDir=" + toolset.string() + "/", "Other=x"}});

  const auto* toolchain = same_from_threads(&cached_toolchain);
  ASSERT_TRUE(*toolchain) << toolchain->error().text();
  const ToolchainInfo& info = **toolchain;
  EXPECT_EQ(info.clang_cl, llvm / "clang-cl");
  EXPECT_EQ(info.scan.toolset, (MsvcToolset{"14.44.35207", toolset.string() + "/"}));
  EXPECT_EQ(info.scan.sdk->version, "10.0.22621.0");
  EXPECT_EQ(info.scan.ninja, "1.12.0");
  const std::string& override_text = tool_path_override();
  EXPECT_TRUE(override_text.starts_with(llvm.string() + ":")) << override_text;
  // `PATH` is the override, a colon and then the vs/bin that cmd gave. The NX_ entries do not come
  // from cmd; the scan adds them.
  const Pairs want = {{"INCLUDE", "vs/include"},
                      {"LIB", "vs/lib"},
                      {"PATH", override_text + ":vs/bin"},
                      {"VCToolsInstallDir", toolset.string() + "/"},
                      {"NX_VCVARS", vcvars64_path(world.root() / "vs22").string()},
                      {"NX_LLVM", llvm.string()},
                      {"NX_LLVM_BIN", llvm.string()}};
  EXPECT_EQ(info.env, want);
  // One run of cmd in spite of eight threads asking.
  EXPECT_EQ(qv::test::stand_in_programs(bin), std::vector<std::string>{"cmd"});

  // Installed as the base of every task's child; the scan is not run again.
  EXPECT_EQ(toolchain_build_env(), want);
  install_task_bodies();
  fs::create_directories(world.root() / "task");
  auto vars = task_child_env(world.root() / "task");
  // The source is global, so it is taken out as soon as the child has run, before the checks.
  set_build_env_source(nullptr);
  EXPECT_EQ(vars["INCLUDE"], "vs/include");
  EXPECT_EQ(vars["NX_LLVM_BIN"], llvm.string());
  EXPECT_EQ(vars["PATH"], override_text + ":vs/bin");
  EXPECT_EQ(qv::test::stand_in_programs(bin), std::vector<std::string>{"cmd"});
}

TEST(ToolchainScan, AFailedScanIsKeptAndChildrenGetOnlyTheOverride) {
  ToolchainWorld world;
  ToolchainWorld::set("PATH", "/usr/bin:/bin");
  const auto* toolchain = same_from_threads(&cached_toolchain);
  ASSERT_FALSE(*toolchain);
  EXPECT_TRUE(toolchain->error().text().starts_with("no Visual Studio C++ tools were found.")) << toolchain->error().text();

  // Visual Studio appearing later changes nothing until a restart.
  plant_vs(world, {{"vs22", "17.14.1"}});
  EXPECT_FALSE(cached_toolchain());
  // The same object is returned, so the failure itself is cached and not worked out again.
  EXPECT_EQ(&cached_toolchain(), toolchain);

  EXPECT_EQ(toolchain_build_env(), (Pairs{{"PATH", tool_path_override()}}));
  install_task_bodies();
  fs::create_directories(world.root() / "task");
  auto vars = task_child_env(world.root() / "task");
  set_build_env_source(nullptr);
  EXPECT_EQ(vars["PATH"], tool_path_override());
  // ToolchainWorld cleared this name in the test process, so it could reach the child only through
  // the build environment.
  EXPECT_FALSE(vars.contains("NX_LLVM"));
}

}  // namespace

#include "tarnwick/toolchain/build_tools.h"

#include <thread>

#include <gtest/gtest.h>

#include "apps/tarnwick/toolchain/tests/posix/scan_world.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using qv::test::read_file_text;
using qv::test::write_file;
namespace fs = std::filesystem;

// The defaults describe tools that are present and recent enough, so a row only has to state what
// differs.
struct Machine {
  std::vector<PlantedVs> installs;  // none: no vswhere at all
  std::vector<std::pair<std::string, bool>> toolsets;  // of the first install: name, has `bit`
  // Without a value nothing is planted and NX_LLVM is not set by scan_of, which is how a row gets
  // a machine without clang-cl.
  std::optional<std::string> clang_line = "clang version 23.1.5 (https://example.invalid abc)\n";
  std::string cmake_out = "cmake version 3.29.2\n\nCMake suite maintained and supported by Kitware.\n";
  std::string cmake_err;
  std::string ninja_out = "1.11.1\n";
};

// Plants everything first and scans last, since the scan reads the disk and runs the tools as it
// finds them. A machine with toolsets needs at least one install, because they are planted below
// the front one.
BuildToolsScan scan_of(const ToolchainWorld& world, const Machine& m) {
  if (!m.installs.empty()) plant_vs(world, m.installs);
  for (const auto& [name, bit] : m.toolsets) plant_toolset(world.root() / m.installs.front().folder, name, bit);
  // Planted for each machine, even one without Visual Studio, so the SDK check in the loop below
  // holds for all the rows.
  plant_kits_sdk(world, "10.0.22621.0");
  if (m.clang_line) {
    plant_tool(world.root() / "llvm", "clang-cl", *m.clang_line);
    write_file(world.root() / "llvm" / "lld-link", "");
    ToolchainWorld::set("NX_LLVM", (world.root() / "llvm").string());
  }
  plant_tool(world.root() / "tools", "cmake", m.cmake_out, m.cmake_err);
  plant_tool(world.root() / "tools", "ninja", m.ninja_out);
  // Just the tools folder is handed over as the search path, so the host's own cmake and ninja
  // cannot stand in for a missing one.
  return scan_build_tools((world.root() / "tools").string());
}

TEST(BuildToolsScan, OverStandIns) {
  struct Case {
    const char* what;
    Machine machine;
    std::optional<std::string> vs, toolset, cmake, ninja;
    std::vector<std::string> problem_starts;  // {root} stands for the world's root
  };
  Machine current;
  current.installs = {{"vs22", "17.14.36301.6"}};
  current.toolsets = {{"14.29.30133", true}, {"14.44.35207", true}};
  // Changes a copy of `current`, so each row is a good machine with one thing altered and its
  // problem can be put down to that change.
  auto with = [&](auto change) {
    Machine m = current;
    change(m);
    return m;
  };
  // A tool that is too old still has its version reported beside the problem, as with CMake
  // 3.24.2, whereas an unusable one is nullopt. An install that is too old leaves `vs` and
  // `toolset` empty. With 14.29.30133 and 14.44.35207 side by side the newer toolset wins.
  const std::vector<Case> cases = {
      {"everything present and current", current, "vs22", "14.44.35207", "3.29.2", "1.11.1", {}},
      {"only a 2019 install",
       with([](Machine& m) { m.installs = {{"vs19", "16.11.5"}}, m.toolsets = {{"14.29.30133", true}}; }),
       std::nullopt, std::nullopt, "3.29.2", "1.11.1", {"Visual Studio 16.11.5 at {root}/vs19 is too old."}},
      {"no vswhere at all", with([](Machine& m) { m.installs.clear(), m.toolsets.clear(); }), std::nullopt,
       std::nullopt, "3.29.2", "1.11.1", {"no Visual Studio C++ tools were found."}},
      {"2022 beside 2019: the 2022 one",
       with([](Machine& m) { m.installs = {{"vs22", "17.9.1"}, {"vs19", "16.11.5"}}; }), "vs22", "14.44.35207",
       "3.29.2", "1.11.1", {}},
      {"only a folder named latest", with([](Machine& m) { m.toolsets = {{"latest", true}}; }), "vs22",
       std::nullopt, "3.29.2", "1.11.1", {"Visual Studio at {root}/vs22 has no MSVC toolset"}},
      {"the newest toolset lacks `bit`", with([](Machine& m) { m.toolsets = {{"14.44.35207", false}}; }), "vs22",
       "14.44.35207", "3.29.2", "1.11.1", {"the MSVC toolset 14.44.35207 has no `bit` header"}},
      {"clang-cl 22.1.0", with([](Machine& m) { m.clang_line = "clang version 22.1.0\n"; }), "vs22", "14.44.35207",
       "3.29.2", "1.11.1", {"clang-cl 22.1.0 is older than 23: "}},
      {"no clang-cl", with([](Machine& m) { m.clang_line.reset(); }), "vs22", "14.44.35207", "3.29.2", "1.11.1",
       {"clang-cl was not found."}},
      {"CMake 3.24.2", with([](Machine& m) { m.cmake_out = "cmake version 3.24.2\n"; }), "vs22", "14.44.35207",
       "3.24.2", "1.11.1", {"CMake 3.24.2 is too old"}},
      {"CMake printing its version on standard error only",
       with([](Machine& m) { m.cmake_out = "", m.cmake_err = "cmake version 3.29.2\n"; }), "vs22", "14.44.35207",
       std::nullopt, "1.11.1", {"CMake was not found on PATH."}},
      {"the version on a tool's second line",
       with([](Machine& m) { m.ninja_out = "no version here\r\nninja 1.11.1\r\n"; }), "vs22", "14.44.35207", "3.29.2",
       "1.11.1", {}},
      {"a Ninja printing nothing", with([](Machine& m) { m.ninja_out = ""; }), "vs22", "14.44.35207", "3.29.2",
       std::nullopt, {"Ninja was not found on PATH."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new world for each row, so that tools planted for one machine cannot be found by the next.
    ToolchainWorld world;
    const BuildToolsScan scan = scan_of(world, c.machine);
    // Counts old installs as well: the 2019 machine lists one install although none is chosen.
    EXPECT_EQ(scan.installs.size(), c.machine.installs.size());
    EXPECT_EQ(scan.vs ? std::optional(scan.vs->path.filename().string()) : std::nullopt, c.vs);
    EXPECT_EQ(scan.toolset ? std::optional(scan.toolset->name) : std::nullopt, c.toolset);
    if (scan.toolset) {
      EXPECT_EQ(scan.toolset->path, scan.vs->path / "VC" / "Tools" / "MSVC" / *c.toolset);
    }
    EXPECT_EQ(scan.sdk ? scan.sdk->version : "", "10.0.22621.0");
    EXPECT_EQ(scan.cmake, c.cmake);
    EXPECT_EQ(scan.ninja, c.ninja);
    // Stops here on a difference, because the loop below uses one index for both lists.
    ASSERT_EQ(scan.problems.size(), c.problem_starts.size()) << ::testing::PrintToString(scan.problems);
    for (size_t i = 0; i < scan.problems.size(); ++i) {
      std::string start = c.problem_starts[i];
      if (auto at = start.find("{root}"); at != std::string::npos) start.replace(at, 6, world.root().string());
      EXPECT_TRUE(scan.problems[i].starts_with(start)) << scan.problems[i];
    }
  }
}

// The tools installed on this machine, as a scan of a machine without Visual Studio sees them.
TEST(BuildToolsScan, RealCMakeNinjaAndClangCl14) {
  const fs::path llvm14 = "/usr/lib/llvm-14/bin";
  // The skip asks only whether the programs exist. The versions checked below are exact, so
  // upgrading those packages on the test machine means updating the numbers here.
  if (!fs::exists(llvm14 / "clang-cl") || !fs::exists("/usr/bin/cmake") || !fs::exists("/usr/bin/ninja"))
    GTEST_SKIP() << "clang-14, cmake or ninja is not installed";
  ToolchainWorld world;
  ToolchainWorld::set("NX_LLVM", llvm14.string());
  const BuildToolsScan scan = scan_build_tools("/usr/bin:/bin");
  EXPECT_EQ(scan.cmake, "3.25.1");
  EXPECT_EQ(scan.ninja, "1.11.1");
  ASSERT_TRUE(scan.llvm);
  EXPECT_EQ(scan.llvm->version, "14.0.6");
  // Visual Studio's problem comes before clang-cl's. CMake adds none: 3.25.1 passes here while
  // 3.24.2 is refused in the table above.
  ASSERT_EQ(scan.problems.size(), 2u) << ::testing::PrintToString(scan.problems);
  EXPECT_TRUE(scan.problems[0].starts_with("no Visual Studio C++ tools were found."));
  EXPECT_EQ(scan.problems[1],
            "clang-cl 14.0.6 is older than 23: the engine's lifted code is generated for that codegen. It was found "
            "at /usr/lib/llvm-14/bin/clang-cl. Install the current one with `winget upgrade LLVM.LLVM`");
  EXPECT_EQ(tool_runs("ninja", "/usr/bin"), "1.11.1");
  EXPECT_EQ(tool_runs("no-such-tool-here", "/usr/bin"), std::nullopt);
}

TEST(BuildToolsScan, ToolRunsGetsOnlyThePathChanged) {
  ToolchainWorld world;
  ToolchainWorld::set("QV_PROBE_MARK", "kept");
  // The script gets by with the shell's own printf, since the PATH it receives no longer holds the
  // system folders. It writes that PATH to a file because tool_runs hands back just the version.
  write_script(world.root() / "tools" / "cmake",
               "printf 'cmake version 3.30.0 %s %s %s\\n' \"$#\" \"$1\" \"$QV_PROBE_MARK\"\n"
               "printf '%s\\n' \"$PATH\" > " + sh_quote((world.root() / "path.txt").string()) + "\n");
  const std::string tool_path = (world.root() / "tools").string() + ":/nowhere";
  EXPECT_EQ(tool_runs("cmake", tool_path), "3.30.0");
  EXPECT_EQ(read_file_text(world.root() / "path.txt"), tool_path + "\n");
  ToolchainWorld::set("QV_PROBE_MARK", std::nullopt);
}

TEST(BuildToolsScan, CachedOnceForConcurrentFirstCallers) {
  ToolchainWorld world;
  plant_vs(world, {{"vs22", "17.14.1"}});
  plant_toolset(world.root() / "vs22", "14.44.35207");
  const fs::path runs = world.root() / "clang-runs.txt";
  // Appends one line per start, so the file's length tells how often clang-cl was run.
  write_script(world.root() / "llvm" / "clang-cl",
               "printf 'run\\n' >> " + sh_quote(runs.string()) + "\nprintf 'clang version 23.1.5\\n'\n");
  ToolchainWorld::set("NX_LLVM", (world.root() / "llvm").string());
  // Found once for the tool PATH override, then once by the scan itself.
  std::vector<const BuildToolsScan*> seen(8);
  std::vector<std::thread> threads;
  // Capturing `s` by reference refers to the vector's element, not to the loop variable, so it
  // stays valid after the iteration ends.
  for (auto& s : seen) threads.emplace_back([&s] { s = &cached_build_tools_scan(); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, seen.front());
  // Two lines for eight callers: one thread did the work while the others waited for its result. A
  // scan per thread would have left more.
  EXPECT_EQ(read_file_text(runs), "run\nrun\n");
  EXPECT_EQ(seen.front()->toolset->name, "14.44.35207");
  EXPECT_EQ(build_tools_vcvars_path(), vcvars64_path(world.root() / "vs22"));
  EXPECT_EQ(&cached_build_tools_scan(), seen.front());
  // Still two lines after build_tools_vcvars_path and another cached call, so both were answered
  // from the kept scan.
  EXPECT_EQ(read_file_text(runs), "run\nrun\n");
}

}  // namespace

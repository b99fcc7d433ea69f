// build_game on a stand-in engine folder: the preparation, the lock's life,
// and whole builds whose children are recorded.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qv-platform/program_names.h"
#include "qv-platform/system.h"
#include "tarnwick/engine/build.h"
#include "tarnwick/engine/build_steps.h"
#include "tests/support/build_rig.h"
#include "tests/support/env_vars.h"

namespace {

using namespace tarnwick;
using tarnwick::test::BuildRig;
namespace fs = std::filesystem;

// Reduces the steps to state and detail, so that a whole build can be compared with one list,
// order included.
std::vector<std::pair<StepState, std::string>> rows(const BuildRig& rig) {
  std::vector<std::pair<StepState, std::string>> out;
  for (const auto& s : rig.steps()) out.emplace_back(s.state, s.detail);
  return out;
}

// Returns the first run of that program, or null. The pointer leads into the caller's vector, so
// the result of script_runs() has to be kept in a variable while it is used.
const qv::test::StandInRun* find_run(const std::vector<qv::test::StandInRun>& runs, std::string_view program) {
  for (const auto& r : runs)
    if (r.program == program) return &r;
  return nullptr;
}

TEST(BuildGame, FullBuildWithARealVenvThenARebuild) {
  BuildRig rig;
  const fs::path wheels = rig.dir / "wheels";
  const fs::path wheel = tarnwick::test::make_wheel(wheels, "rig_engine_pkg");
  // With --no-index and the path of a wheel made on the spot, pip installs from the local file and
  // needs no package index.
  qv::test::write_file(engine_path(rig.engine, "recomp\\requirements.txt"),
                       fmt::format("--no-index\n{}\n", wheel.string()));
  // The interpreter probe must be able to import the package from that wheel, which ties the check
  // to what pip really installed.
  rig.probe_imports = {"rig_engine_pkg"};

  auto built = rig.build();
  ASSERT_TRUE(built) << built.error();
  const fs::path play = *play_dir();
  EXPECT_EQ(*built, play);
  // The order is part of the check, and later tests rely on it when they index steps: 0 is the
  // Python environment, 1 the exefs preparation, 2 the recompile.
  EXPECT_EQ(rows(rig), (std::vector<std::pair<StepState, std::string>>{
                           {StepState::Done, "tools/.venv ready (pip)"},
                           {StepState::Done, "game\\dump\\exefs ready"},
                           {StepState::Done, "six modules compiled (14 jobs)"},
                           {StepState::Skipped, "already fetched"},
                           {StepState::Done, "ravk.exe built"},
                           {StepState::Skipped,
                            "using the one in the zip: " +
                                engine_path(rig.engine, "tools\\shaders\\prebuilt\\win-x64\\spirv_harness.exe").string()},
                           {StepState::Skipped, "all 1 shaders translated"},
                           {StepState::Done, (play / "ravk.ini").string()},
                       }));
  // The lock must be gone after success too, not just after a failure.
  EXPECT_FALSE(fs::exists(rig.engine / "work" / "build" / ".build.lock"));
  for (auto m : kRecompiledModules) EXPECT_TRUE(fs::is_regular_file(rig.engine / "work/build/ravk" / fmt::format("ravk_{}.lib", m)));

  // Every child as the command tables give it. py is not installed, so the
  // launcher's create fails and python makes the environment.
  const auto runs = rig.script_runs();
  std::vector<std::string> programs;
  for (const auto& r : runs) programs.push_back(r.program);
  // Compares the whole list, so an extra script, a missing one or another order fails here. The
  // find_run calls below then look at each child on its own.
  EXPECT_EQ(programs, (std::vector<std::string>{"prepare_exefs.py", "cmd", "pwsh"}));
  // The children's working folder is compared in resolved form, so a symbolic link in the
  // temporary folder's path makes no difference.
  const std::string engine = fs::canonical(rig.engine).string();

  const auto* prepare = find_run(runs, "prepare_exefs.py");
  ASSERT_NE(prepare, nullptr);
  // The -I switch makes this Python ignore PYTHON* variables and the user's site folder.
  // PYTHONNOUSERSITE is expected in the environment as well, where processes started by the script
  // would inherit it.
  EXPECT_EQ(prepare->argv, (std::vector<std::string>{"-I", "tools/nso/prepare_exefs.py", "--exefs",
                                                     (rig.dir / "exefs").string()}));
  EXPECT_EQ(prepare->cwd, engine);
  EXPECT_EQ(prepare->env.at("PYTHONNOUSERSITE"), "1");
  EXPECT_FALSE(prepare->env.contains("PSExecutionPolicyPreference"));

  const auto* cmd = find_run(runs, "cmd");
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(cmd->argv, (std::vector<std::string>{"cmd", "/C", "recomp/scripts/build_game.cmd", "ravk"}));
  EXPECT_EQ(cmd->cwd, engine);
  // The same 14 that the recompile row reports in its detail text.
  EXPECT_EQ(cmd->env.at("NX_JOBS"), "14");
  EXPECT_EQ(cmd->env.at("RAVK_CPU_VARIANT"), "fma");
  // No mod adds sites: the engine's own file.
  EXPECT_EQ(cmd->env.at("RAVK_SITES"), (rig.engine / "recomp/games/ravk/main.sites").string());
  // When no vcvars file is known the variable is left out altogether, not set to an empty string.
  EXPECT_FALSE(cmd->env.contains("NX_VCVARS"));
  EXPECT_FALSE(cmd->env.contains("PSExecutionPolicyPreference"));

  const auto* pwsh = find_run(runs, "pwsh");
  ASSERT_NE(pwsh, nullptr);
  EXPECT_EQ(pwsh->argv, (std::vector<std::string>{"pwsh", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                                                  "game-build/scripts/build_ravk.ps1"}));
  EXPECT_EQ(pwsh->cwd, engine);
  // The policy is given twice: the argument covers this pwsh, and the variable is inherited by any
  // PowerShell it starts. The other two children must not receive it.
  EXPECT_EQ(pwsh->env.at("PSExecutionPolicyPreference"), "Bypass");
  EXPECT_FALSE(pwsh->env.contains("NX_VCVARS"));

  // The notes of the venv road, in order.
  const auto venv = engine_venv_dir(rig.engine).string();
  // The version is asked of the rig's interpreter at run time, so the expected text holds
  // whichever Python the machine has.
  EXPECT_EQ(rig.lines_starting("Python environment"),
            (std::vector<std::string>{
                fmt::format("Python environment: {} is missing; creating it", venv),
                fmt::format("Python environment verified: {} (Python {}) imports every lifter package",
                            (fs::path(venv) / "bin" / "python").string(), std::get<PythonProbe>(rig.probe(rig.interpreter())).version),
            }));

  // Everything is done: the rebuild runs only the three scripts.
  rig.clear_runs();
  auto again = rig.build();
  ASSERT_TRUE(again) << again.error();
  programs.clear();
  for (const auto& r : rig.script_runs()) programs.push_back(r.program);
  EXPECT_EQ(programs, (std::vector<std::string>{"prepare_exefs.py", "cmd", "pwsh"}));
  // The first build reported this row as Done; now the environment is found ready and nothing is
  // installed again.
  EXPECT_EQ(rig.steps()[0].state, StepState::Skipped);
  EXPECT_EQ(rig.steps()[0].detail, "already set up");
  EXPECT_FALSE(fs::exists(rig.engine / "work" / "build" / ".build.lock"));
}

// NX_JOBS and the Done text follow the processor count; the variant follows the processor.
TEST(BuildGame, RecompileEnvironmentByMachine) {
  // The first three fields are what the machine reports, the last two what the recompile must be
  // told.
  struct Case {
    std::optional<unsigned> processors;
    CpuInfo cpu;
    std::optional<fs::path> vcvars;
    std::string jobs, variant;
  };
  // The two differ in their name and in the last two flags, which are false for compat.
  const CpuInfo fma{"fma", true, true, true, true, true}, compat{"compat", true, true, true, false, false};
  // 16 processors give 14 jobs, two fewer. With 2 processors the same sum would leave 0, and the
  // row expects 1. An unknown count gives 8. Only the second row has a vcvars file, so both
  // branches below are reached.
  const std::vector<Case> cases = {
      {16, fma, std::nullopt, "14", "fma"},
      {2, compat, fs::path("C:/VS/vcvars64.bat"), "1", "compat"},
      {std::nullopt, fma, std::nullopt, "8", "fma"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jobs);
    BuildRig rig;
    rig.make_venv();
    // These lambdas hold references to the row, which outlives the rig built for this pass.
    rig.services.processor_count = [&] { return c.processors; };
    rig.services.cpu = [&] { return c.cpu; };
    rig.services.vcvars = [&] { return c.vcvars; };
    auto built = rig.build();
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(rig.steps()[2].detail, fmt::format("six modules compiled ({} jobs)", c.jobs));
    const auto runs = rig.script_runs();
    const auto* cmd = find_run(runs, "cmd");
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->env.at("NX_JOBS"), c.jobs);
    EXPECT_EQ(cmd->env.at("RAVK_CPU_VARIANT"), c.variant);
    const auto* pwsh = find_run(runs, "pwsh");
    ASSERT_NE(pwsh, nullptr);
    // A known vcvars file goes to both cmd and pwsh and is noted once. Without one, the variable
    // is absent and the note says that the scripts will search for themselves.
    if (c.vcvars) {
      EXPECT_EQ(cmd->env.at("NX_VCVARS"), c.vcvars->string());
      EXPECT_EQ(pwsh->env.at("NX_VCVARS"), c.vcvars->string());
      EXPECT_EQ(rig.lines_starting("visual studio: "),
                std::vector<std::string>{fmt::format("visual studio: {}", c.vcvars->string())});
    } else {
      EXPECT_FALSE(cmd->env.contains("NX_VCVARS"));
      EXPECT_EQ(rig.lines_starting("visual studio: "),
                std::vector<std::string>{"visual studio: not found; the engine's scripts will look for it themselves"});
    }
  }
}

// cmd would cut its line at "&": the recompile runs through a link, and the
// hook-site file is named through it too.
TEST(BuildGame, EngineFolderWithAnAmpersandRunsThroughTheLink) {
  BuildRig rig("engine & co");
  rig.make_venv();
  auto built = rig.build();
  ASSERT_TRUE(built) << built.error();
  const auto runs = rig.script_runs();
  const auto* cmd = find_run(runs, "cmd");
  ASSERT_NE(cmd, nullptr);
  // The runner names the folder it started cmd in: the link, not the engine folder.
  const auto lines = rig.lines();
  // The log puts a command on one line and its folder on the next, after "  in ". The link's path
  // is read from there because the child's recorded working folder is already resolved to the real
  // engine folder, as the cwd check below shows.
  const auto cmd_line = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("> cmd "); });
  // Fatal, since the next statement steps past this line.
  ASSERT_NE(cmd_line, lines.end());
  const fs::path link = (cmd_line + 1)->substr(std::string_view("  in ").size());
  EXPECT_EQ(link.string().find('&'), std::string::npos);
  EXPECT_EQ(cmd->env.at("RAVK_SITES"), (link / "recomp/games/ravk/main.sites").string());
  EXPECT_EQ(cmd->cwd, fs::canonical(rig.engine).string());
  // The link went with the build.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST(BuildGame, NoEngineFolderFailsBeforeAnyNote) {
  BuildRig rig;
  rig.services.locate_engine = [] { return std::optional<fs::path>(); };
  auto built = rig.build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), kNoEngineBeside);
  // Not even the toolchain notes may appear, so the folder is looked for before anything is
  // logged.
  EXPECT_TRUE(rig.lines().empty());
}

// On this machine the real toolchain scan fails; its text is the build's.
TEST(BuildGame, ToolchainFailureIsCopied) {
  BuildRig rig;
  rig.services.toolchain = process_build_services().toolchain;
  const auto& real = cached_toolchain();
  // A precondition of the test: it has meaning only where the scan finds no toolchain.
  ASSERT_FALSE(real);
  auto built = rig.build();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), real.error().text());
  EXPECT_TRUE(rig.lines().empty());
}

TEST(BuildGame, InheritedVariablesAreNotedInOrderBeforeTheWorkFolder) {
  BuildRig rig;
  qv::test::EnvVars vars;
  // Clears each variable the build looks at, so that settings of the machine running the test add
  // no lines of their own.
  for (auto name : kBuildEnvNames) vars.set(std::string(name), std::nullopt);
  vars.set("PYTHONPATH", "/elsewhere/site");
  vars.set("CC", "gcc-13");
  // The one the toolchain was found by is handed on, not ignored.
  vars.set("NX_LLVM", "/opt/llvm/bin");
  rig.toolchain->env = {{"NX_LLVM", "/opt/llvm/bin"}};
  // Reads the real process environment, where the variables set above are.
  rig.services.inherited_env = [] { return inherited_build_env(); };
  // The build stops at the work folder: a file stands in its place.
  fs::create_directories(rig.engine / "work");
  // Creating the folder fails on this file, so the build ends after the notes and before any step
  // runs.
  qv::test::write_file(rig.engine / "work" / "build", "");
  auto built = rig.build();
  ASSERT_FALSE(built);
  EXPECT_TRUE(built.error().starts_with(fmt::format("creating {}: ", (rig.engine / "work" / "build").string())))
      << built.error();
  const auto lines = rig.lines();
  // Two toolchain lines and two ignored variables. The exact count also shows that NX_LLVM got no
  // line.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].starts_with("toolchain: "));
  EXPECT_TRUE(lines[1].starts_with("toolchain fingerprint: "));
  const std::string tail = ": it would point the build at a toolchain or Python environment that was not checked";
  // CC is noted first although PYTHONPATH was set first, so the order does not follow the order of
  // setting.
  EXPECT_EQ(lines[2], "ignoring the inherited CC=gcc-13" + tail);
  EXPECT_EQ(lines[3], "ignoring the inherited PYTHONPATH=/elsewhere/site" + tail);
}

TEST(BuildGame, PreparationRefusals) {
  // The message gives 3.24 for an installed 3.24.9: only the major and minor numbers are shown.
  const std::string too_old =
      "CMake 3.24 is too old: the engine's projects need 3.25 or newer, and an older one stops with \"CMake Generate "
      "step failed\" instead of naming the version. Update it with `winget install Kitware.CMake` (or `winget "
      "upgrade Kitware.CMake`), restart the launcher, then press Build the game again.";
  struct Case {
    std::optional<std::string> cmake;
    std::vector<std::string> missing;
    bool probe_fails;
    std::optional<std::string> want;  // none: the build goes past the preparation
  };
  // 3.25 itself is accepted, the lowest version that is. A version that cannot be judged does not
  // stop the build: "3" without a minor number, text that is no version and no answer at all go on
  // to a full build. Several missing tools are joined in one message, each with its own hint.
  const std::vector<Case> cases = {
      {"3.24.9", {}, false, too_old},
      {"2.8", {}, false, "CMake 2.8 is too old: the engine's projects need 3.25 or newer, and an older one stops with "
                         "\"CMake Generate step failed\" instead of naming the version. Update it with `winget install "
                         "Kitware.CMake` (or `winget upgrade Kitware.CMake`), restart the launcher, then press Build "
                         "the game again."},
      {"3.25", {}, false, std::nullopt},
      {"4.0.1", {}, false, std::nullopt},
      {"3", {}, false, std::nullopt},
      {"not a version", {}, false, std::nullopt},
      {std::nullopt, {}, false, std::nullopt},
      {"3.25.1", {"Ninja", "NASM"}, false,
       "the game build needs tools this PC does not have: Ninja (`hint Ninja`), NASM (`hint NASM`). Each one is a "
       "single install command; see docs/TROUBLESHOOTING.md"},
      {"3.25.1", {}, true, "the build cannot start. no linker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmake.value_or("none"));
    BuildRig rig;
    rig.make_venv();
    rig.services.cmake_version = [&] { return c.cmake; };
    rig.services.missing_tools = [&] { return c.missing; };
    // A made-up hint keeps the expected message free of the real install commands.
    rig.services.install_hint = [](std::string_view name) { return fmt::format("hint {}", name); };
    if (c.probe_fails)
      rig.services.probe_toolchain = [](const auto&, const auto&, const auto&) -> qv::Result<void> {
        // The probe's own text ends up behind "the build cannot start. ".
        return std::unexpected(qv::Error("no linker"));
      };
    auto built = rig.build();
    if (c.want) {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error(), *c.want);
      // A refusal comes before the first step starts, so its row has not moved.
      EXPECT_EQ(rig.steps()[0].state, StepState::Pending);
    } else {
      EXPECT_TRUE(built) << built.error();
    }
    // Holds for refused and finished builds alike.
    EXPECT_FALSE(fs::exists(rig.engine / "work" / "build" / ".build.lock"));
  }
}

// A failing step ends the build: its row stays Active, the lock is gone.
TEST(BuildGame, FailingStepLeavesItsRowActiveAndNoLock) {
  BuildRig rig;
  rig.make_venv();
  // Replaces the script with one that prints a line and exits with 2. The printed line must turn
  // up in the build's error, so that the user sees the cause.
  qv::test::write_file(engine_path(rig.engine, "tools\\nso\\prepare_exefs.py"), "import sys\nprint('bad exefs')\nsys.exit(2)\n");
  auto built = rig.build();
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().find("bad exefs"), std::string::npos) << built.error();
  const auto steps = rig.steps();
  // The ready environment makes the first row Skipped, the failing script leaves the second
  // Active, and the third shows that nothing later was started.
  EXPECT_EQ(steps[0].state, StepState::Skipped);
  EXPECT_EQ(steps[1].state, StepState::Active);
  EXPECT_EQ(steps[2].state, StepState::Pending);
  EXPECT_FALSE(fs::exists(rig.engine / "work" / "build" / ".build.lock"));
}

}  // namespace

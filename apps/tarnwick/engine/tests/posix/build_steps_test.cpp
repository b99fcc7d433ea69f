// Steps 0, 1, 2 and 4 one at a time, with scripted stand-ins.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tarnwick/engine/build_steps.h"
#include "tarnwick/toolchain/cmake_cache.h"
#include "tarnwick/toolchain/python.h"
#include "tests/support/build_rig.h"

namespace {

using namespace tarnwick;
using tarnwick::test::BuildRig;
namespace fs = std::filesystem;
using qv::test::read_file_text;
using qv::test::write_file;

// Fills BuildState by hand so that one step can run without those before it. state.services points
// into rig: a test may replace a service after construction and the step sees it, but a copied
// StepRun would still point at the first one's rig.
struct StepRun {
  BuildRig rig;
  BuildState state;
  explicit StepRun(std::string_view engine_name = "engine") : rig(engine_name) {
    state.engine = rig.engine;
    state.exefs = rig.dir / "exefs";
    state.game_data = rig.dir / "romfs";
    state.work = rig.engine / "work" / "build";
    state.interpreter = rig.interpreter();
    state.interpreter_text = rig.interpreter().string();
    state.clang_cl = rig.toolchain->clang_cl;
    state.services = &rig.services;
    fs::create_directories(state.work);  // the preparation's
  }
  // Program names in the order they ran, taken from the script runs, so probes do not appear.
  std::vector<std::string> programs() const {
    std::vector<std::string> out;
    for (const auto& r : rig.script_runs()) out.push_back(r.program);
    return out;
  }
  // The index is the step number used in the headings below, so step(4) is the row of the ravk
  // build.
  const TaskStep step(size_t i) const { return rig.steps()[i]; }
};

// --- Step 0 ---------------------------------------------------------------------

TEST(PythonEnvironmentStep, AProvenEnvironmentIsLeftAlone) {
  StepRun s;
  // With a working environment in place the step has to stop at the probe: the row is Skipped
  // rather than Done, and no program is started.
  s.rig.make_venv();
  ASSERT_TRUE(python_environment_step(s.rig.ctx, s.state));
  EXPECT_EQ(s.step(0).state, StepState::Skipped);
  EXPECT_EQ(s.step(0).detail, "already set up");
  EXPECT_TRUE(s.rig.runs().empty());  // not even the uv probe
}

TEST(PythonEnvironmentStep, UvRunsExactlyTwoCommands) {
  StepRun s;
  // Being present in the rig's bin folder is what makes the step choose uv over python and pip.
  qv::test::install_stand_in(s.rig.bin, "uv");
  int probes = 0;
  // The first probe fails, which sends the step into rebuilding; the second stands for the
  // finished environment. Without the counter the step would either skip the work or fail at the
  // end.
  s.rig.services.probe_python = [&](const fs::path&) -> PythonStatus {
    if (probes++ == 0) return PythonFailed{"No module named 'capstone'"};
    // This path and version come back word for word in the "verified" line below, which shows that
    // the log reports the probe's answer and not a path the step put together itself.
    return PythonProbe{"3.13.1", "C:/engine/tools/.venv/Scripts/python.exe"};
  };
  // Gives the step an old environment to clear. The uv used here creates nothing, so the folder
  // being absent afterwards proves the removal.
  write_file(engine_venv_dir(s.rig.engine) / "pyvenv.cfg", "old");
  ASSERT_TRUE(python_environment_step(s.rig.ctx, s.state));
  EXPECT_FALSE(fs::exists(engine_venv_dir(s.rig.engine)));  // the failed one was removed
  const auto runs = s.rig.script_runs();
  ASSERT_EQ(runs.size(), 2u);
  // Both commands name tools/.venv relative to the engine folder, so they depend on the working
  // folder checked below.
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"uv", "venv", "tools/.venv", "--python", "3.13"}));
  EXPECT_EQ(runs[1].argv, (std::vector<std::string>{"uv", "pip", "install", "--python", "tools/.venv", "-r",
                                                    "recomp/requirements.txt"}));
  for (const auto& r : runs) EXPECT_EQ(r.cwd, fs::canonical(s.rig.engine).string());
  EXPECT_EQ(s.step(0).state, StepState::Done);
  EXPECT_EQ(s.step(0).detail, "tools/.venv ready");
  const std::string venv = engine_venv_dir(s.rig.engine).string();
  // Two lines in this order: why the old environment was rejected, then the proof of the new one.
  // A changed log text breaks this comparison.
  EXPECT_EQ(s.rig.lines_starting("Python environment"),
            (std::vector<std::string>{
                fmt::format("Python environment: {} failed the probe: No module named 'capstone'", s.state.interpreter_text),
                "Python environment verified: C:/engine/tools/.venv/Scripts/python.exe (Python 3.13.1) imports every "
                "lifter package"}));
  EXPECT_EQ(s.rig.lines_starting("removing only"),
            std::vector<std::string>{fmt::format("removing only the engine's generated {} and recreating it", venv)});
}

TEST(PythonEnvironmentStep, NoUsablePythonAtAll) {
  StepRun s;
  fs::remove(s.rig.bin / "python");
  // This python fails at whatever it is asked. A POSIX exit status keeps eight bits, so 9009 would
  // be seen as 9009 mod 256 = 49, which is still a failure.
  qv::test::install_stand_in(s.rig.bin, "python", {.out = "Python was not found", .exit = 9009});
  auto done = python_environment_step(s.rig.ctx, s.state);
  ASSERT_FALSE(done);
  // Only the start and the end are fixed. The part between them is not compared, so it may carry
  // the details of the failed run.
  EXPECT_TRUE(done.error().starts_with("creating tools\\.venv needs a Python 3.9 or newer: `python -m venv tools/.venv` "
                                       "failed"))
      << done.error();
  EXPECT_TRUE(done.error().ends_with(". Install Python with `winget install Python.Python.3.12`, restart the "
                                     "launcher, then press Build the game again"));
  // One run only: once making the environment fails, pip is not tried.
  EXPECT_EQ(s.programs(), std::vector<std::string>{"python"});
  EXPECT_EQ(s.rig.lines_starting("uv is not installed"),
            std::vector<std::string>{"uv is not installed: the Python environment is made with the interpreter on "
                                     "this PC and pip installs its packages"});
  // The step returns the error and leaves its row Active here, unlike the failed import probe
  // further down, which marks the row Failed itself.
  EXPECT_EQ(s.step(0).state, StepState::Active);
}

// A cancel while the environment is made is a cancel, not a Python to install.
TEST(PythonEnvironmentStep, ACancelReadsAsACancel) {
  StepRun s;
  fs::remove(s.rig.bin / "python");
  qv::test::install_stand_in(s.rig.bin, "python", {.out = "Python was not found", .exit = 9009});
  // The setup is that of the test above apart from this flag, so the advice to install Python
  // would come back if the failure were reported before the cancel was looked at.
  s.rig.ctx.cancel->store(true);
  auto done = python_environment_step(s.rig.ctx, s.state);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "cancelled");
}

TEST(PythonEnvironmentStep, ALinkedEnvironmentIsRefused) {
  StepRun s;
  fs::create_directories(s.rig.dir / "elsewhere");
  // The link's parent folder has to exist before the link can be created.
  fs::create_directories(engine_venv_dir(s.rig.engine).parent_path());
  fs::create_directory_symlink(s.rig.dir / "elsewhere", engine_venv_dir(s.rig.engine));
  auto done = python_environment_step(s.rig.ctx, s.state);
  ASSERT_FALSE(done);
  // Asks for the expected text after the step has run. That works only because the refusal leaves
  // the link in place, so the second call meets the same state.
  EXPECT_EQ(done.error(), reset_unusable_venv(s.rig.engine).error().text());
  EXPECT_TRUE(s.rig.script_runs().empty());
  // The folder was empty from the start, so this shows that nothing was created through the link.
  EXPECT_TRUE(fs::is_empty(s.rig.dir / "elsewhere"));
}

// A real venv whose packages install but do not import.
TEST(PythonEnvironmentStep, PackagesThatDoNotImportFailTheRow) {
  StepRun s;
  // The package installed is rig_other_pkg while the probe below imports rig_engine_pkg, so pip
  // succeeds and the import fails.
  const fs::path wheel = tarnwick::test::make_wheel(s.rig.dir / "wheels", "rig_other_pkg");
  // --no-index keeps pip away from any package index; the wheel's full path is then its only
  // source and the test needs no network.
  write_file(engine_path(s.rig.engine, "recomp\\requirements.txt"), fmt::format("--no-index\n{}\n", wheel.string()));
  s.rig.probe_imports = {"rig_engine_pkg"};
  auto done = python_environment_step(s.rig.ctx, s.state);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(),
            fmt::format("tools\\.venv was created but does not pass the Python probe: an engine package does not "
                        "import. Delete {} and press Build the game again; do not uninstall other Python versions, "
                        "because only this generated environment is replaced.",
                        engine_venv_dir(s.rig.engine).string()));
  // The row's detail is the bare reason, while the returned error wraps it in advice on what to
  // delete.
  EXPECT_EQ(s.step(0).state, StepState::Failed);
  EXPECT_EQ(s.step(0).detail, "an engine package does not import");
  // The environment stays on disk after the failure; the error tells the user to delete it, so the
  // step must not have done so.
  EXPECT_TRUE(fs::is_regular_file(s.rig.interpreter()));
}

// --- Step 1 ---------------------------------------------------------------------

TEST(PrepareExefsStep, NoModsAndNoRunFolder) {
  for (bool run_folder : {true, false}) {
    SCOPED_TRACE(run_folder);
    StepRun s;
    s.rig.make_venv();
    // Replaces the service with one that finds no run folder; the step must then succeed with an
    // empty mods path instead of failing.
    if (!run_folder) s.rig.services.play_dir = [] { return std::optional<fs::path>(); };
    ASSERT_TRUE(prepare_exefs_step(s.rig.ctx, s.state));
    // The optional is dereferenced only on the branch where run_folder is true.
    EXPECT_EQ(s.state.mods, run_folder ? *play_dir() / "mods" : fs::path());
    EXPECT_EQ(s.rig.lines_starting("exefs patches"), std::vector<std::string>{"exefs patches: none active"});
    EXPECT_EQ(s.step(1).detail, "game\\dump\\exefs ready");
    // Both results are filled in even when no patch is active, so "none active" differs from "step
    // not run".
    EXPECT_TRUE(s.state.patches && s.state.patch_result);
  }
}

// --- Step 2 ---------------------------------------------------------------------

const std::string kLibs = "mkdir -p work/build/ravk\nfor m in main sdk subsdk0 subsdk1 subsdk2 rtld; do : > work/build/ravk/ravk_$m.lib; done\n";

TEST(RecompileStep, ScriptFailures) {
  // Relative on purpose: it is joined to each case's engine folder, and it is the same path the
  // scripts write to from that folder.
  const fs::path build = "work/build/ravk";
  // The script is shell text that takes the place of build_game.cmd, and runs is how often cmd is
  // expected to start it.
  struct Case {
    std::string name, script;
    size_t runs;
    std::string error_start;  // empty: success
  };
  // The scripts run in the engine folder, so ../once lies beside it and survives the clearing of
  // the cache. The clang driver case gets one retry and then fails for good, hence 2 runs. In the
  // rtld case the script succeeds, but ravk_rtld.lib is a folder, which does not count as a
  // library.
  const std::vector<Case> cases = {
      {"bit header", "echo \"fatal error: 'bit' file not found\"; exit 1", 1,
       "the C++ standard library the build is using has no `<bit>` header."},
      // Fails once with a cache CMake cannot reuse, then builds; the second
      // run records whether the cache was gone.
      {"unusable cache",
       "if [ -f ../once ]; then ls work/build/ravk > ../second-run; " + kLibs +
           "else : > ../once; echo 'CMake Error: The current CMakeCache.txt directory is different'; exit 1; fi",
       2, ""},
      {"clang driver then failure", "echo \"clang: error: unknown argument: '-clang:-MD'\"; exit 1", 2,
       "`cmd /C recomp/scripts/build_game.cmd ravk` failed"},
      {"plain failure", "echo 'error: disk full'; exit 1", 1, "`cmd /C recomp/scripts/build_game.cmd ravk` failed"},
      {"rtld missing", "mkdir -p work/build/ravk; for m in main sdk subsdk0 subsdk1 subsdk2; do : > work/build/ravk/ravk_$m.lib; done; mkdir work/build/ravk/ravk_rtld.lib", 1,
       "the recompile wrote no libraries for rtld in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepRun s;
    // Both entries exist before the first run, so a step that failed to clear them would have them
    // listed by the second run's ls.
    write_file(s.rig.engine / build / "CMakeCache.txt", "");
    write_file(s.rig.engine / build / "CMakeFiles" / "x", "");
    write_file(engine_path(s.rig.engine, "recomp\\scripts\\build_game.cmd"), c.script);
    auto done = recompile_step(s.rig.ctx, s.state);
    EXPECT_EQ(s.programs(), std::vector<std::string>(c.runs, "cmd"));
    if (c.error_start.empty()) {
      ASSERT_TRUE(done) << done.error();
      // CMakeCache.txt and CMakeFiles both contain "CMake", so one search rules out both.
      EXPECT_EQ(read_file_text(s.rig.dir / "second-run").find("CMake"), std::string::npos);
      EXPECT_EQ(s.rig.lines_starting("the build folder holds").size(), 1u);
      // A successful result holds no error, so the checks below must not be reached.
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().starts_with(c.error_start)) << done.error();
    if (c.name == "rtld missing") {
      EXPECT_EQ(done.error(), fmt::format("the recompile wrote no libraries for rtld in {}; its log above says why "
                                          "(usually a compiler or Visual Studio C++ problem, or a full disk)",
                                          (s.rig.engine / build).string()));
    }
    // Clearing the cache cannot supply a missing header, so this failure keeps the cache and gets
    // no second run.
    if (c.name == "bit header") {
      EXPECT_TRUE(fs::exists(s.rig.engine / build / "CMakeCache.txt"));
    }
  }
}

TEST(RecompileStep, ProcessorWithoutTheBaseline) {
  StepRun s;
  // A processor that pick_cpu_variant refuses; the expected error below is built from that same
  // refusal.
  s.rig.services.cpu = [] { return CpuInfo{"Old CPU", false, true, true, false, false}; };
  auto done = recompile_step(s.rig.ctx, s.state);
  ASSERT_FALSE(done);
  // The ending is spelled out here because the next check takes its text from the product's own
  // functions and would follow any change in them.
  EXPECT_TRUE(done.error().ends_with("\n\nThe game cannot be built for this processor.")) << done.error();
  EXPECT_EQ(done.error(), cpu_unsupported_error(pick_cpu_variant(s.rig.services.cpu()).error().text()));
  // The processor is logged before it is judged, so the log names it even though no variant line
  // follows and no command is started.
  EXPECT_EQ(s.rig.lines_starting("cpu: ").size(), 1u);
  EXPECT_TRUE(s.rig.lines_starting("cpu build").empty());
  EXPECT_TRUE(s.programs().empty());
}

TEST(RecompileStep, NotesOfTheMachine) {
  StepRun s;
  // A missing nasm costs one note in the log and does not stop the step.
  fs::remove(s.rig.bin / "nasm");
  // The path and version have to appear together in one log line; neither needs to exist on the
  // machine running the test.
  s.rig.services.vcvars = [] { return std::optional<fs::path>("C:/VS/vcvars64.bat"); };
  s.rig.services.vcvars_version = [] { return std::optional<uint32_t>(17); };
  auto done = recompile_step(s.rig.ctx, s.state);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(s.rig.lines_starting("NASM").size(), 1u);
  EXPECT_EQ(s.rig.lines_starting("visual studio: "),
            std::vector<std::string>{"visual studio: C:/VS/vcvars64.bat (tools version 17)"});
  // The variant follows from the rig's default processor, as this test does not replace the cpu
  // service.
  EXPECT_EQ(s.rig.lines_starting("cpu build: "), std::vector<std::string>{"cpu build: fma (FMA3 + AVX)"});
  EXPECT_EQ(s.rig.lines_starting("hook sites: "),
            std::vector<std::string>{"hook sites: main.sites (no installed mod adds any)"});
}

// A hook-site file that resolves outside the engine folder never reaches cmd.
TEST(RecompileStep, HookSitesOutsideTheEngineAreRefused) {
  StepRun s;
  // No mod adds sites, so the engine's own file is used: its folder is a link out.
  fs::create_directories(s.rig.dir / "outside");
  fs::create_directories(s.rig.engine / "recomp" / "games");
  // The link can only be created while its name is free, so whatever folder the rig may have put
  // there goes first.
  fs::remove_all(s.rig.engine / "recomp" / "games" / "ravk");
  fs::create_directory_symlink(s.rig.dir / "outside", s.rig.engine / "recomp" / "games" / "ravk");
  auto done = recompile_step(s.rig.ctx, s.state);
  ASSERT_FALSE(done);
  // The message gives the path as seen under the engine folder, not the place it resolves to, even
  // though the link's target is what causes the refusal.
  EXPECT_EQ(done.error(), fmt::format("the hook-site file {} is not inside the engine folder {}",
                                      (s.rig.engine / "recomp/games/ravk/main.sites").string(), s.rig.engine.string()));
  EXPECT_TRUE(s.programs().empty());
}

// --- Step 4 ---------------------------------------------------------------------

TEST(BuildRavkStep, SweepTempFilesAndTheRuntimeDll) {
  StepRun s;
  const fs::path root = s.rig.engine / "game-build" / "ravk" / "build";
  // The cache names a compiler in another folder than the rig's clang_cl, which is what makes it
  // unusable.
  write_file(root / "release" / "CMakeCache.txt",
             "CMAKE_CXX_COMPILER:FILEPATH=C:/Other/LLVM/bin/clang-cl.exe\nCMAKE_GENERATOR:INTERNAL=Ninja\n");
  write_file(root / "release" / "CMakeFiles" / "x", "");
  // The build folder is itself called release, and the linker's files lie in a release folder
  // inside it, hence the doubled name.
  write_file(root / "release" / "release" / "RCX41.tmp", "");
  // Has to be read before the step runs, because the step deletes the cache this reason is drawn
  // from.
  const auto reason = check_cmake_cache(root / "release", s.state.clang_cl, "");
  ASSERT_TRUE(reason);
  ASSERT_TRUE(build_ravk_step(s.rig.ctx, s.state));
  EXPECT_EQ(s.rig.lines_starting((root / "release").string()),
            std::vector<std::string>{fmt::format("{} cannot be reused: {}; clearing its CMake cache",
                                                 (root / "release").string(), *reason)});
  EXPECT_FALSE(fs::exists(root / "release" / "CMakeCache.txt"));
  EXPECT_FALSE(fs::exists(root / "release" / "CMakeFiles"));
  EXPECT_EQ(s.rig.lines_starting("removed "),
            std::vector<std::string>{"removed 1 leftover linker temp file(s) from the build folder"});
  // Reading the content back shows that the DLL was really copied next to the build's output, not
  // just that a file of that name exists.
  EXPECT_EQ(read_file_text(root / "release" / "lumbrel.dll"), "stand-in");
  EXPECT_EQ(s.step(4).detail, "ravk.exe built");
}

TEST(BuildRavkStep, FirstBuildAndAFailedDllCopy) {
  struct Case {
    std::string name;
    bool dll, blocked;
  };
  for (const auto& c : std::vector<Case>{{"no dll", false, false}, {"dll in use", true, true}}) {
    SCOPED_TRACE(c.name);
    StepRun s;
    const fs::path root = s.rig.engine / "game-build" / "ravk" / "build";
    if (!c.dll) fs::remove(engine_path(s.rig.engine, "runtime\\third_party\\lumbrel\\lumbrel.dll"));
    // A folder with a file in it now holds the DLL's name, so the copy cannot put a file there.
    if (c.blocked) write_file(root / "release" / "lumbrel.dll" / "held", "");
    ASSERT_TRUE(build_ravk_step(s.rig.ctx, s.state));
    // There is no CMakeCache.txt on a first build, so nothing may be reported as unusable.
    EXPECT_TRUE(s.rig.lines_starting((root / "release").string()).empty());
    const auto copy_notes = s.rig.lines_starting("copying lumbrel.dll");
    // A DLL that is not there to copy is passed over in silence; only a copy that was tried and
    // failed gives a note.
    EXPECT_EQ(copy_notes.size(), c.blocked ? 1u : 0u);
    if (c.blocked) {
      EXPECT_TRUE(copy_notes[0].ends_with(" (standard rumble will be used)"));
    }
    // The DLL is optional: with or without it the row ends as Done with the same detail as a full
    // build.
    EXPECT_EQ(s.step(4).state, StepState::Done);
    EXPECT_EQ(s.step(4).detail, "ravk.exe built");
  }
}

}  // namespace

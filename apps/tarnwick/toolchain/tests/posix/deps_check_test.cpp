// The dependency checks over a search path of the test's own: recording
// stand-ins and this machine's real cmake, git, clang and Python.

#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "apps/tarnwick/toolchain/tests/posix/scan_world.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/toolchain/deps.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/stand_ins.h"
#include "tests/support/env_vars.h"
#include "tests/support/command_output.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
namespace fs = std::filesystem;
using qv::test::install_stand_in;

// A world with an engine, a bin folder as the whole search path, and a link
// in it to each real tool asked for.
struct DepsWorld {
  ToolchainWorld world;
  fs::path bin = world.root() / "bin";
  fs::path engine = make_stand_in_engine(world.root() / "engine");
  DepsWorld() { fs::create_directories(bin); }
  void link(const std::string& name, const fs::path& target) { fs::create_symlink(target, bin / name); }
  DependencyProbes probes() const {
    return {bin.string(), engine, engine_tools_bin(engine), std::chrono::seconds(30)};
  }
  DependencyCheck run(RequirementKind kind, const std::optional<fs::path>& prebuilt = std::nullopt) const {
    std::vector<DependencyCheck> out;
    check_requirements(requirements().subspan(static_cast<size_t>(kind), 1), prebuilt, probes(), out);
    return out.at(0);
  }
};

bool have(const char* path) { return ::access(path, X_OK) == 0; }

TEST(DependencyChecks, ProgramsByNameAgainstTheirMinimum) {
  DepsWorld w;
  using K = RequirementKind;
  using T = DependencyTag;
  struct Case {
    const char* program;  // installed as a stand-in
    std::string out;
    int exit;
    K kind;
    T tag;
    std::string text;
  };
  const Case cases[] = {
      {"cmake", "cmake version 3.24.9\n", 0, K::cmake, T::TooOld, "3.24.9"},
      {"cmake", "cmake version 3.25\n", 0, K::cmake, T::Found, "3.25"},
      {"cmake", "cmake version 3.25.0\n", 0, K::cmake, T::Found, "3.25.0"},
      {"cmake", "cmake, no number\n", 0, K::cmake, T::Missing, ""},
      {"cmake", "cmake version 3.29.2\n", 1, K::cmake, T::Missing, ""},  // exit 1 for --version
      {"nasm", "NASM version 2.13.03 compiled on Jan 1 2019\n", 0, K::nasm, T::TooOld, "2.13.03"},
      {"nasm", "NASM version 2.16.01 compiled on Dec 21 2022\n", 0, K::nasm, T::Found, "2.16.01"},
      {"pwsh", "7.4.6\n", 0, K::pwsh, T::Found, "7.4.6"},
      {"pwsh", "5.1.19041\n", 0, K::pwsh, T::TooOld, "5.1.19041"},
      {"uv", "uv 0.0.1\n", 0, K::uv, T::Found, "0.0.1"},  // any version
      {"ninja", "1.3\n", 0, K::ninja, T::Found, "1.3"},
  };
  for (const auto& c : cases) {
    install_stand_in(w.bin, c.program, {.out = c.out, .exit = c.exit});
    const auto got = w.run(c.kind);
    EXPECT_EQ(got.status.tag, c.tag) << c.program << " " << c.out;
    EXPECT_EQ(got.status.text, c.text) << c.out;
    if (c.tag != T::Missing) {
      EXPECT_EQ(got.status.path, w.bin / c.program);
    }
  }
  // Each ran once per case with the version switch of its row.
  std::map<std::string, std::vector<std::string>> args;
  for (const auto& r : qv::test::stand_in_runs(w.bin))
    args[r.program] = std::vector<std::string>(r.argv.begin() + 1, r.argv.end());
  EXPECT_EQ(args["cmake"], std::vector<std::string>{"--version"});
  EXPECT_EQ(args["nasm"], std::vector<std::string>{"-v"});
  EXPECT_EQ(args["pwsh"], (std::vector<std::string>{"-NoProfile", "-Command", "$PSVersionTable.PSVersion.ToString()"}));
  EXPECT_EQ(qv::test::stand_in_runs(w.bin).size(), std::size(cases));
  // Nothing on the path at all.
  EXPECT_EQ(w.run(K::git).status.tag, T::Missing);
}

TEST(DependencyChecks, RealCMakeAndGit) {
  if (!have("/usr/bin/cmake") || !have("/usr/bin/git")) GTEST_SKIP() << "needs cmake and git";
  DepsWorld w;
  w.link("cmake", "/usr/bin/cmake");
  w.link("git", "/usr/bin/git");
  const auto cmake = w.run(RequirementKind::cmake);
  EXPECT_EQ(cmake.status, DependencyStatus::found(w.bin / "cmake", "3.25.1"));
  EXPECT_TRUE(cmake.needed);
  const auto git = w.run(RequirementKind::git);
  EXPECT_EQ(git.status, DependencyStatus::found(w.bin / "git", "2.39.5"));
  EXPECT_FALSE(git.needed);
}

TEST(DependencyChecks, SearchPathSkipsBlankEmptyAndRelativePieces) {
  DepsWorld w;
  install_stand_in(w.world.root() / "rel", "cmake", {.out = "3.30\n"});
  fs::current_path(w.world.root());  // "rel" would name it from here
  const std::string sep(1, qv::platform::kSearchPathSeparator);
  EXPECT_EQ(find_on_path("cmake", " " + sep + sep + "rel" + sep), std::nullopt);
  EXPECT_EQ(find_on_path("cmake", " " + sep + sep + "rel" + sep + (w.world.root() / "rel").string()),
            w.world.root() / "rel" / "cmake");
  // A folder of the name is no program.
  fs::create_directories(w.bin / "ninja");
  EXPECT_EQ(find_on_path("ninja", w.bin.string()), std::nullopt);
  // Only the name itself is tried here; .exe, .cmd and .bat are Windows' candidates.
  qv::test::write_file(w.bin / "tool.exe", "");
  EXPECT_EQ(find_on_path("tool", w.bin.string()), std::nullopt);
}

TEST(DependencyChecks, ProbeThatDoesNotAnswerIsStopped) {
  DepsWorld w;
  install_stand_in(w.bin, "cmake", {.out = "cmake version 3.29.2\n", .sleep_ms = 20000});
  EXPECT_EQ(run_capture((w.bin / "cmake").string(), {"--version"}, w.bin.string(), std::chrono::milliseconds(300)),
            std::nullopt);
}

TEST(DependencyChecks, DotnetSdkAndRuntime) {
  DepsWorld w;
  using T = DependencyTag;
  const auto sdk = [&](std::optional<fs::path> prebuilt = std::nullopt) {
    return w.run(RequirementKind::dotnet_sdk, prebuilt);
  };
  EXPECT_EQ(sdk().status.tag, T::Missing);  // no dotnet
  EXPECT_TRUE(sdk().needed);
  struct Case {
    std::string out;
    int exit;
    DependencyStatus status;
  };
  const fs::path dotnet = w.bin / "dotnet";
  const Case cases[] = {
      {"8.0.404 [/usr/share/dotnet/sdk]\n10.0.100 [/usr/share/dotnet/sdk]\n9.0.1 [/x]\n", 0,
       DependencyStatus::found(dotnet, "10.0.100")},
      {"8.0.404 [/usr/share/dotnet/sdk]\n", 0, DependencyStatus::too_old(dotnet, "8.0.404")},
      {"", 0, DependencyStatus::missing()},  // a dotnet with no SDK
      {"not-a-version [x]\n", 0, DependencyStatus::missing()},
      {"", 1,
       DependencyStatus::too_old(dotnet, "dotnet is present but --list-sdks failed (a runtime without the CLI)")},
  };
  for (const auto& c : cases) {
    install_stand_in(w.bin, "dotnet", {.out = c.out, .exit = c.exit});
    EXPECT_EQ(sdk().status, c.status) << c.out;
  }
  EXPECT_EQ(qv::test::stand_in_runs(w.bin).back().argv.back(), "--list-sdks");

  // With a prebuilt translator neither is probed nor needed.
  const size_t runs = qv::test::stand_in_runs(w.bin).size();
  const fs::path prebuilt = w.engine / "prebuilt-translator";
  const auto not_needed = sdk(prebuilt);
  EXPECT_EQ(not_needed.status, DependencyStatus::not_needed(
                                   "the release carries the shader translator, so nothing is built with .NET here"));
  EXPECT_FALSE(not_needed.needed);
  for (const auto& p : {std::optional<fs::path>(), std::optional(prebuilt)}) {
    const auto runtime = w.run(RequirementKind::dotnet_runtime, p);
    EXPECT_EQ(runtime.status, DependencyStatus::not_needed("the bundled translator carries its own runtime"));
    EXPECT_FALSE(runtime.needed);
  }
  EXPECT_EQ(qv::test::stand_in_runs(w.bin).size(), runs);
}

TEST(DependencyChecks, TranslatorPrebuiltBuiltOrNone) {
  DepsWorld w;
  const fs::path prebuilt = engine_path(w.engine, "tools\\shaders\\prebuilt\\win-x64\\spirv_harness.exe");
  EXPECT_EQ(w.run(RequirementKind::translator, prebuilt).status,
            DependencyStatus::found(prebuilt, "bundled with this release (carries its own .NET runtime)"));
  EXPECT_EQ(w.run(RequirementKind::translator).status.tag, DependencyTag::Missing);
  const fs::path dll = w.engine / "tools" / "shaders" / "build" / "bin" / "Release" / "net10.0" / "spirv_harness.dll";
  fs::create_directories(dll);  // a folder of the name does not count
  EXPECT_EQ(w.run(RequirementKind::translator).status.tag, DependencyTag::Missing);
  fs::remove(dll);
  qv::test::write_file(dll, "");
  EXPECT_EQ(w.run(RequirementKind::translator).status, DependencyStatus::found(dll, "built here; runs through dotnet"));
  // No engine folder: missing.
  auto probes = w.probes();
  probes.engine.reset();
  std::vector<DependencyCheck> out;
  check_requirements(requirements().subspan(11, 1), std::nullopt, probes, out);
  EXPECT_EQ(out.at(0).status.tag, DependencyTag::Missing);
}

TEST(DependencyChecks, PythonCandidatesAndRude) {
  if (!have("/usr/bin/python3")) GTEST_SKIP() << "needs /usr/bin/python3";
  DepsWorld w;
  const fs::path venv = engine_venv_dir(w.engine);
  ASSERT_EQ(std::system(("/usr/bin/python3 -m venv --without-pip '" + venv.string() + "'").c_str()), 0);
  // python prints a version for the version probe and nothing for the rude probe; py is older.
  write_script(w.bin / "python", "case \"$2\" in *version_info*) echo 3.12.8 ;; esac\nexit 0\n");
  write_script(w.bin / "py", "[ \"$1\" = -3 ] || exit 9\ncase \"$3\" in *version_info*) echo 3.8.10 ;; *) exit 1 ;; esac\n");
  const auto candidates = python_candidates(w.probes());
  const std::string venv_python = qv::platform::venv_python(venv).string();
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0].program, venv_python);
  EXPECT_EQ(candidates[0].version, "3.11.2");
  EXPECT_EQ(candidates[1], (PythonCandidate{"python", {}, "3.12.8"}));
  EXPECT_EQ(candidates[2], (PythonCandidate{"py", {"-3"}, "3.8.10"}));

  // The highest version wins, shown at its full path.
  EXPECT_EQ(w.run(RequirementKind::python).status, DependencyStatus::found(w.bin / "python", "3.12.8"));
  // rude is asked of the decoder's own Python, the venv, which cannot import
  // it; the silent python that would answer is not asked.
  const DependencyStatus no_rude = w.run(RequirementKind::rude).status;
  EXPECT_EQ(no_rude.tag, DependencyTag::Missing);
  EXPECT_EQ(no_rude.text, fmt::format("not importable by `{} -I`, the Python that decodes. Install it into the "
                                      "engine's environment: `{} -m pip install rude`",
                                      venv_python, venv_python));

  // A carried python is chosen whatever its version; rude still goes by the venv.
  const fs::path carried = engine_tools_bin(w.engine) / "python";
  write_script(carried, "case \"$2\" in *version_info*) echo 3.9.1 ;; *) echo 0.4.2 ;; esac\n");
  EXPECT_EQ(w.run(RequirementKind::python).status, DependencyStatus::found(carried, "3.9.1"));
  EXPECT_EQ(w.run(RequirementKind::rude).status.tag, DependencyTag::Missing);

  // In the venv's own site-packages it is found, with its version.
  const fs::path site = qv::test::command_output(fmt::format(
      "'{}' -c 'import sysconfig; print(sysconfig.get_paths()[\"purelib\"], end=\"\")'", venv_python));
  qv::test::write_file(site / "rude" / "__init__.py", "__version__ = '0.9.1'\n");
  EXPECT_EQ(w.run(RequirementKind::rude).status, DependencyStatus::found(fs::path(venv_python), "0.9.1"));
}

// Reachable through PYTHONPATH or a user's site-packages only, rude is missing:
// the decoder runs in isolated mode and would not see it either. Without an
// engine folder the decoder's Python is the first of py -3, python, python3.
TEST(DependencyChecks, RudeOnlyOnPythonPathIsMissing) {
  if (!have("/usr/bin/python3")) GTEST_SKIP() << "needs /usr/bin/python3";
  DepsWorld w;
  qv::test::write_file(w.world.root() / "elsewhere" / "rude" / "__init__.py", "__version__ = '1.0'\n");
  qv::test::EnvVars vars;
  vars.set("PYTHONPATH", (w.world.root() / "elsewhere").string());
  vars.set("PATH", w.bin.string());  // python3 alone: py and python are not there
  w.link("python3", "/usr/bin/python3");
  ASSERT_EQ(qv::test::command_output("python3 -c 'import rude; print(rude.__version__, end=\"\")'"), "1.0")
      << "the package is reachable without -I";
  auto probes = w.probes();
  probes.engine.reset();
  std::vector<DependencyCheck> out;
  check_requirements(requirements().subspan(size_t(RequirementKind::rude), 1), std::nullopt, probes, out);
  EXPECT_EQ(out.at(0).status,
            DependencyStatus::missing_because("not importable by `python3 -I`, the Python that decodes. It goes into "
                                              "the engine folder's tools/.venv, and no engine folder was found"));
  EXPECT_EQ(dependency_status_detail(out.at(0), std::nullopt), out.at(0).status.text);
}

TEST(DependencyChecks, CCompilerThroughClangOnThePath) {
  if (!have("/usr/bin/clang-14")) GTEST_SKIP() << "needs clang-14";
  DepsWorld w;
  EXPECT_EQ(w.run(RequirementKind::cc).status.tag, DependencyTag::Missing);
  w.link("clang", "/usr/bin/clang-14");
  const auto cc = w.run(RequirementKind::cc);
  EXPECT_EQ(cc.status.tag, DependencyTag::Found);
  EXPECT_EQ(cc.status.path, std::nullopt);
  EXPECT_NE(cc.status.text.find((w.bin / "clang").string()), std::string::npos) << cc.status.text;
}

TEST(DependencyChecks, VisualStudioAndLlvmFromTheScan) {
  DepsWorld w;
  using K = RequirementKind;
  EXPECT_EQ(w.run(K::vs).status.tag, DependencyTag::Missing);
  EXPECT_EQ(w.run(K::clang).status.tag, DependencyTag::Missing);
  plant_vs(w.world, {{"vs22", "17.14.1"}});
  EXPECT_EQ(w.run(K::vs).status, DependencyStatus::too_old(w.world.root() / "vs22", "17.14.1"));  // no toolset
  plant_toolset(w.world.root() / "vs22", "14.44.35207", false);
  EXPECT_EQ(w.run(K::vs).status, DependencyStatus::too_old(w.world.root() / "vs22",
                                                           "17.14.1 with MSVC 14.44.35207 (no `bit` header)"));
  plant_toolset(w.world.root() / "vs22", "14.44.35207", true);
  EXPECT_EQ(w.run(K::vs).status, DependencyStatus::found(w.world.root() / "vs22", "17.14.1 (MSVC 14.44.35207)"));

  const fs::path llvm = w.world.root() / "llvm";
  ToolchainWorld::set("NX_LLVM", llvm.string());
  plant_tool(llvm, "clang-cl", "clang version 22.1.0\n");
  EXPECT_EQ(w.run(K::clang).status, DependencyStatus::too_old(llvm / "clang-cl", "22.1.0"));
  plant_tool(llvm, "clang-cl", "clang version 23.1.5\n");
  EXPECT_EQ(w.run(K::clang).status, DependencyStatus::too_old(llvm / "clang-cl", "23.1.5 (no lld-link)"));
  qv::test::write_file(llvm / "lld-link", "");
  EXPECT_EQ(w.run(K::clang).status, DependencyStatus::found(llvm / "clang-cl", "23.1.5"));

  plant_kits_sdk(w.world, "10.0.22621.0");
  const auto sdk = w.run(K::sdk);
  EXPECT_EQ(sdk.status, DependencyStatus::found(w.world.program_files_x86() / "Windows Kits" / "10", "10.0.22621.0"));
}

TEST(DependencyChecks, WholeTableInOrder) {
  DepsWorld w;
  const auto checks = check_dependencies(w.probes(), std::nullopt);
  ASSERT_EQ(checks.size(), 15u);
  for (size_t i = 0; i < checks.size(); ++i) EXPECT_EQ(checks[i].requirement, &requirements()[i]);
  EXPECT_TRUE(checks[9].needed);  // the .NET SDK without a prebuilt translator
}

TEST(DependencyChecks, WhereTheGameIsBuiltElsewhereItsToolsAreNotNeeded) {
  DepsWorld w;
  DependencyProbes probes = w.probes();
  probes.builds_elsewhere = kGameBuiltOnWindows;
  const auto checks = check_dependencies(probes, std::nullopt);
  size_t not_needed = 0;
  for (const DependencyCheck& c : checks) {
    const auto& stages = c.row().stages;
    const bool engine_build =
        std::ranges::any_of(stages, [](Stage s) { return s == Stage::BuildGame || s == Stage::Shaders; });
    if (!engine_build) continue;
    ++not_needed;
    EXPECT_EQ(c.status.tag, DependencyTag::NotNeeded) << c.row().name;
    EXPECT_EQ(c.status.text, kGameBuiltOnWindows) << c.row().name;
    EXPECT_FALSE(c.needed) << c.row().name;
    EXPECT_EQ(dependency_status_word(c, std::nullopt), "Not needed") << c.row().name;
  }
  EXPECT_GE(not_needed, 5u);  // Visual Studio, the SDK, LLVM, CMake, Ninja at least
  // None of them is a problem that blocks readiness; what this system does need still is.
  for (const DependencyCheck* c : needed_problems(checks))
    EXPECT_TRUE(std::ranges::none_of(c->row().stages, [](Stage s) { return s == Stage::BuildGame; })) << c->row().name;
  // The launcher's own probes say so off Windows.
  EXPECT_EQ(default_dependency_probes().builds_elsewhere.has_value(), !kBuildsGameHere);
}

}  // namespace

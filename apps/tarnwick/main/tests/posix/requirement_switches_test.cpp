// --check-toolchain and --print-requirements through the built program, in an
// environment of the test's own: an empty machine, a full stand-in
// toolchain, and the real clang-cl 14 in clang-cl's place.

#include <unistd.h>

#include <gtest/gtest.h>

#include "apps/tarnwick/toolchain/tests/posix/scan_world.h"
#include "qv-platform/process.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/tasks/runner.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/stand_ins.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
namespace fs = std::filesystem;

// What one run of the program gave. A code of -1 with a text in err can mean that the program did
// not start at all.
struct ProgramRun {
  int code = -1;
  std::string out, err;
};

// A machine for the program: nothing but what a test plants is found.
struct Machine {
  // Declared first because the paths below are built from world.root(), and members are
  // initialised in the order of their declaration.
  ToolchainWorld world;
  fs::path bin = world.root() / "bin";
  fs::path appdata = world.root() / "appdata";
  fs::path exe = world.root() / "launcher" / "tarnwick";
  // The edits build up in order. The constructor removes QV_ENGINE and a test may set it again
  // later, so the later edit has to win.
  std::vector<qv::platform::EnvEdit> env;

  // Clears the variables that could lead to tools of the real machine, then makes bin the whole
  // PATH. What a test links into bin, or names through set(), is what the program can find.
  Machine() {
    fs::create_directories(bin);
    fs::create_directories(appdata / "Tarnwick");  // not a first start: nothing is written beside the program
    for (std::string_view name : kBuildEnvNames) env.push_back(qv::platform::EnvEdit::remove(std::string(name)));
    for (const char* name : {"QV_ENGINE", "NX_LLVM_BIN", "HOME", "XDG_CONFIG_HOME", "LOCALAPPDATA", "ProgramData",
                             "USERPROFILE", "SystemRoot"})
      env.push_back(qv::platform::EnvEdit::remove(name));
    set("PATH", bin.string());
    set("APPDATA", appdata.string());
    // A copy of its own: a portable.txt beside the built program must not move its data folder.
    fs::create_directories(exe.parent_path());
    fs::copy_file(QV_TARNWICK_EXE, exe);
    set("ProgramFiles(x86)", world.program_files_x86().string());
  }
  // Call it before run(), which hands over the edits collected so far.
  void set(std::string name, std::string value) { env.push_back(qv::platform::EnvEdit::set(std::move(name), value)); }
  // Makes a host tool visible under the given name, which may differ from the target's: clang can
  // point to clang-14. A second link of the same name throws, as create_symlink does not replace.
  void link(const std::string& name, const fs::path& target) { fs::create_symlink(target, bin / name); }

  // Passes the flag as one argument without a shell, so nothing in it is split or expanded. The
  // machine is left unchanged and can be run again.
  ProgramRun run(const std::string& flag) const {
    qv::platform::ProcessOptions options;
    options.argv = {exe.string(), flag};
    options.env = env;
    options.working_dir = world.root();
    ProgramRun r;
    auto done = qv::platform::run(std::move(options));
    // A failed start is no test failure here: the reason goes into err and the code stays -1, so
    // the caller's check of the code fails and can show it.
    if (!done) {
      r.err = done.error().text();
      return r;
    }
    // A run ended by a signal becomes a negative code, for example signal 11 gives -11, so a crash
    // cannot pass for one of the expected codes 0, 1 or 2.
    r.code = done->status.signal ? -done->status.signal : done->status.code;
    // Lines come back without their ends; every line the reports print ends with one.
    for (const auto& l : done->lines) (l.stream == qv::platform::Stream::Stdout ? r.out : r.err) += l.text + "\n";
    return r;
  }
};

// Asks for permission to execute, so a file that exists but cannot be run counts as absent.
bool have(const char* path) { return ::access(path, X_OK) == 0; }

// Puts the machine's own bin path in place of each {bin} marker, whose five characters are the 5
// in the replace call. The path differs from run to run, so expected texts cannot spell it out.
// Text without the marker comes back unchanged.
std::string with_bin(std::string text, const fs::path& bin) {
  for (size_t at; (at = text.find("{bin}")) != std::string::npos;) text.replace(at, 5, bin.string());
  return text;
}

// CMake, Ninja and Git are linked and could be found, yet their rows read "Not needed": on this
// system the need decides before the detection does. Python, rude and the C compiler are required
// and missing, which makes the exit code 1.
TEST(RequirementSwitches, CheckToolchainWithoutVisualStudio) {
  if (!have("/usr/bin/cmake") || !have("/usr/bin/ninja") || !have("/usr/bin/git")) GTEST_SKIP();
  Machine m;
  m.link("cmake", "/usr/bin/cmake");
  m.link("ninja", "/usr/bin/ninja");
  m.link("git", "/usr/bin/git");
  // An inherited CC must be reported in the last line and must not count as a compiler: the C
  // compiler row still says Missing.
  m.set("CC", "cc-of-the-caller");
  const auto r = m.run("--check-toolchain");
  EXPECT_EQ(r.code, 1) << r.err;
  // The game is built on Windows: here its build's rows are not needed, and
  // only what this system runs (Python, rude, a C compiler) is missing.
  const std::string expected =
      "requirements:\n"
      "  Visual Studio C++ tools        Not needed  optional the game is built on Windows; this system can check, decode, lift and verify "
      "the game and run the boot test\n"
      "  Windows 10/11 SDK              Not needed  optional the game is built on Windows; this system can check, decode, lift and verify "
      "the game and run the boot test\n"
      "  LLVM (clang-cl and lld-link)   Not needed  optional the game is built on Windows; this system can check, decode, lift and verify "
      "the game and run the boot test\n"
      "  CMake                          Not needed  optional the game is built on Windows; this system can check, decode, lift and verify "
      "the game and run the boot test\n"
      "  Ninja                          Not needed  optional the game is built on Windows; this system can check, decode, lift and verify "
      "the game and run the boot test\n"
      "  NASM                           Not needed  optional the game is built on Windows; this system can check, decode, lift and verify "
      "the game and run the boot test\n"
      "  Git                            Not needed  optional the game is built on Windows; this system can check, decode, lift and verify "
      "the game and run the boot test\n"
      "  PowerShell 7                   Not needed  optional the game is built on Windows; this system can check, decode, lift and verify "
      "the game and run the boot test\n"
      "  uv                             Not needed  optional the game is built on Windows; this system can check, decode, lift and verify "
      "the game and run the boot test\n"
      "  .NET 10 SDK                    Not needed  optional the game is built on Windows; this system can check, decode, lift and verify "
      "the game and run the boot test\n"
      "  .NET runtime                   Not needed  optional the game is built on Windows; this system can check, decode, lift and verify "
      "the game and run the boot test\n"
      "  Shader translator              Not needed  optional the game is built on Windows; this system can check, decode, lift and verify "
      "the game and run the boot test\n"
      "  Python                         Missing     required not found\n"
      "  rude (Python package)          Missing     required "
      "not importable by `python -I`, the Python that decodes. It goes into the engine folder's tools/.venv, and no engine folder was found\n"
      "  C compiler                     Missing     required not found\n"
      "\n"
      "missing: Python (needs 3.9)\n"
      "  detection: not found\n"
      "  install: Install Python 3 with the system's package manager (sudo apt install python3 python3-pip on "
      "Debian and Ubuntu), then press Check again.\n"
      "\n"
      "missing: rude (Python package) (needs any version)\n"
      "  detection: not importable by `python -I`, the Python that decodes. It goes into the engine folder's tools/.venv, and no engine folder was found\n"
      "  install: python3 -m pip install rude\n"
      "\n"
      "missing: C compiler (needs any version)\n"
      "  detection: not found\n"
      "  install: python3 -m pip install ziglang\n"
      "ignoring the inherited CC=cc-of-the-caller\n";
  // Compares the entire report, so the row order, the column padding and the closing line are all
  // part of the check.
  EXPECT_EQ(r.out, with_bin(expected, m.bin));
  EXPECT_EQ(r.err, "");
}

// Everything a build needs, as stand-ins, with the real cmake, ninja and clang.
void plant_full_toolchain(Machine& m, const std::string& clang_cl) {
  // The Visual Studio folder comes first, then the toolset inside it. The toolset's path is needed
  // below for VCToolsInstallDir.
  plant_vs(m.world, {{"vs22", "17.14.36301.6"}});
  const fs::path toolset = plant_toolset(m.world.root() / "vs22", "14.44.35207");
  plant_kits_sdk(m.world, "10.0.22621.0");
  qv::test::install_stand_in(m.bin, "cmd", {.set = {"INCLUDE=" + (m.world.root() / "vs" / "include").string(),
                                                    "LIB=vs/lib", "PATH=" + m.bin.string(),
                                                    "VCToolsInstallDir=" + toolset.string() + "/"}});
  // This folder is not on PATH; NX_LLVM names it. The linker is left out on purpose: each test
  // adds its own lld-link after this call.
  const fs::path llvm = m.world.root() / "llvm";
  write_script(llvm / "clang-cl", clang_cl);
  m.set("NX_LLVM", llvm.string());
  m.link("cmake", "/usr/bin/cmake");
  m.link("ninja", "/usr/bin/ninja");
  m.link("clang", "/usr/bin/clang-14");
  qv::test::install_stand_in(m.bin, "dotnet", {.out = "10.0.100 [/usr/share/dotnet/sdk]\n"});

  // Needed for rude, which is looked up in the engine folder's own Python environment.
  const fs::path engine = make_stand_in_engine(m.world.root() / "engine");
  m.set("QV_ENGINE", engine.string());
  const fs::path venv = engine_venv_dir(engine);
  // An ASSERT leaves this helper alone, not the test that called it, and requires the helper to
  // return void. The path is quoted because the command goes through a shell; --without-pip keeps
  // the step free of a pip install.
  ASSERT_EQ(std::system(("/usr/bin/python3 -m venv --without-pip '" + venv.string() + "'").c_str()), 0);
  // The folder under lib carries the version of the host's Python in its name, so it is found by
  // listing instead of being spelled out. The small package is enough for an import that reports
  // version 0.4.2.
  for (const auto& e : fs::directory_iterator(venv / "lib"))
    qv::test::write_file(e.path() / "site-packages" / "rude" / "__init__.py", "__version__ = '0.4.2'\n");
}

// Names just the host programs that plant_full_toolchain uses. Git is not among them, since the
// helper does not link it.
bool have_full_toolchain_tools() {
  return have("/usr/bin/cmake") && have("/usr/bin/ninja") && have("/usr/bin/clang-14") && have("/usr/bin/python3");
}

TEST(RequirementSwitches, CheckToolchainWithAFullStandInToolchain) {
  if (!have_full_toolchain_tools()) GTEST_SKIP();
  Machine m;
  // Prints its version, and "compiles" by writing the object it is asked for.
  plant_full_toolchain(m, "case \"$1\" in --version) echo 'clang version 23.1.5'; exit 0 ;; esac\n"
                          "for a; do case \"$a\" in /Fo*) : > \"${a#/Fo}\" ;; esac; done\nexit 0\n");
  // Writes no output file; its exit code of 0 is enough for the link step to count as done.
  write_script(m.world.root() / "llvm" / "lld-link", "exit 0\n");
  const auto r = m.run("--check-toolchain");
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // Git and NASM are absent from this machine, but their rows are optional here, so no "missing"
  // section may appear for them.
  EXPECT_EQ(r.out.find("\nmissing: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\ntoolchain: Visual Studio 17.14.36301.6 at "), std::string::npos) << r.out;
  // No Python is linked into bin, and the engine's environment was made from /usr/bin/python3, so
  // 3.11.2 is that interpreter's version and the expected text follows the host.
  EXPECT_NE(r.out.find("  Python                         Installed   required 3.11.2 at "), std::string::npos);
  EXPECT_NE(r.out.find("  rude (Python package)          Installed   required 0.4.2 at "), std::string::npos);
  // The stand-in engine carries a prebuilt translator, so nothing is built with .NET.
  // The game is built on Windows: here the shader rows are not needed, whatever the engine carries.
  EXPECT_NE(r.out.find("  .NET 10 SDK                    Not needed  optional the game is built on Windows; "),
            std::string::npos);
  EXPECT_NE(r.out.find("  Shader translator              Not needed  optional the game is built on Windows; "),
            std::string::npos);
  EXPECT_TRUE(r.out.ends_with("\nthe toolchain compiled and linked its test file with its own headers, libraries and "
                              "SDK; the build can start\n"))
      << r.out;
}

// Covers the case in which every required piece is found but the trial build fails. The script
// answers the version question itself and hands every other call to the real compiler through
// exec, so the compiler's own exit code reaches the check.
TEST(RequirementSwitches, CheckToolchainWithTheRealClangCl14) {
  if (!have_full_toolchain_tools() || !have("/usr/bin/clang-cl-14") || !have("/usr/bin/lld-link-14")) GTEST_SKIP();
  Machine m;
  // The real compiler, answering as 23 so that the checks let it through to the test build.
  plant_full_toolchain(m, "case \"$1\" in --version) echo 'clang version 23.1.5'; exit 0 ;; esac\n"
                          "exec /usr/bin/clang-cl-14 \"$@\"\n");
  fs::create_symlink("/usr/bin/lld-link-14", m.world.root() / "llvm" / "lld-link");
  const auto r = m.run("--check-toolchain");
  // Code 2 sets a toolchain that cannot build apart from code 1, which the run with missing
  // requirements gives.
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  // The message names the compile step, so the run stopped there and the outcome does not come
  // from the linker.
  EXPECT_NE(r.out.find("\nproblem: the toolchain cannot build the smallest test file: compile with "), std::string::npos)
      << r.out;
  // The fingerprint line is printed for a failed trial build too.
  EXPECT_NE(r.out.find("\nfingerprint: "), std::string::npos);
}

// Uses a machine with nothing planted: the table describes what is needed, not what was found, so
// the exit code is 0 even here.
TEST(RequirementSwitches, PrintRequirementsReadsAsATable) {
  Machine m;
  const auto r = m.run("--print-requirements");
  // Ends the test on failure, since the steps below would otherwise parse a table that was not
  // printed.
  ASSERT_EQ(r.code, 0) << r.err;
  const fs::path table = m.world.root() / "requirements.md";
  // Goes through a file because the script takes a path as its argument.
  qv::test::write_file(table, r.out);
  // Split by an independent reader: 15 rows of 4 cells after the header.
  const std::string script =
      "import sys\n"
      "lines = open(sys.argv[1], encoding='utf-8').read().split('\\n')\n"
      "assert lines[-1] == '', 'ends with a line feed'\n"
      "rows = [l[2:-2].split(' | ') for l in lines[2:-1]]\n"
      "assert lines[0] == '| Dependency | Needed for | Version | Missing it |'\n"
      "assert lines[1] == '| --- | --- | --- | --- |'\n"
      "assert all(l.startswith('| ') and l.endswith(' |') for l in lines[:-1])\n"
      "print(len(rows), sorted(set(len(r) for r in rows)))\n"
      "for r in rows: print('\\t'.join(r))\n";
  // Named by its full path and run without the machine's edits, as the machine's PATH holds no
  // Python. The script cuts the outer bars from each row and splits at " | ". An assert that fails
  // gives a nonzero exit, and its message is shown from standard error.
  qv::platform::ProcessOptions options{.argv = {"/usr/bin/python3", "-c", script, table.string()}};
  auto parsed = qv::platform::run(std::move(options));
  ASSERT_TRUE(parsed) << parsed.error().text();
  ASSERT_TRUE(parsed->status.success()) << parsed->text(qv::platform::Stream::Stderr);
  // The added line feed closes the last row, because the search below expects one on both sides of
  // every row.
  const std::string out = parsed->text(qv::platform::Stream::Stdout) + "\n";
  // The list holds the distinct cell counts. One row with a stray " | " inside a cell would print
  // 15 [4, 5] and fail.
  EXPECT_TRUE(out.starts_with("15 [4]\n")) << out;
  const std::string rows[] = {
      // This system names no winget line: the game's build rows point at the Windows PC that builds it.
      "Visual Studio C++ tools\tBuild the game\t2022 (17) or newer\t`Install it on the Windows PC that builds the "
      "game; this system does not build it.`",
      "Ninja\tBuild the game\tany\t`Install it on the Windows PC that builds the game; this system does not build "
      "it.`",
      "NASM\tBuild the game (optional)\t2.14\t`Install it on the Windows PC that builds the game; this system does "
      "not build it.`",
      ".NET 10 SDK\tBuild the game (only without the bundled translator)\t10\t`Install it on the Windows PC that "
      "builds the game; this system does not build it.`",
      ".NET runtime\tShaders (optional)\t10\tOnly runs a translator that was built here without being published as "
      "one executable. The bundled one carries its own runtime.",
      "Shader translator\tShaders\tany\tTurns the game's shaders into SPIR-V. The release zip carries it, published "
      "with its own .NET runtime.",
      "Python\tDecode\t3.9\t`Install Python 3 with the system's package manager (sudo apt install python3 "
      "python3-pip on Debian and Ubuntu), then press Check again.`",
      "rude (Python package)\tDecode\tany\t`python3 -m pip install rude`",
      "C compiler\tRecompilation\tany\t`python3 -m pip install ziglang`",
  };
  // Tabs stand between the cells, so a match covers the whole row and text that slipped into a
  // neighbouring cell is noticed.
  for (const auto& row : rows) EXPECT_NE(out.find("\n" + row + "\n"), std::string::npos) << row;
  // For these rows the first two cells are checked. The closing tab makes sure that the second
  // cell ends after "(optional)".
  for (const char* optional : {"Git\tBuild the game (optional)", "PowerShell 7\tBuild the game (optional)",
                               "uv\tBuild the game (optional)"})
    EXPECT_NE(out.find(std::string("\n") + optional + "\t"), std::string::npos) << optional;
}

}  // namespace

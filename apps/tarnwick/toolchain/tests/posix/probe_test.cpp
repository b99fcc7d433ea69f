#include "tarnwick/toolchain/probe.h"

#include <gtest/gtest.h>

#include "apps/tarnwick/toolchain/tests/posix/toolchain_world.h"
#include "tarnwick/tasks/runner.h"
#include "tests/support/stand_ins.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using qv::test::install_stand_in;
using qv::test::read_file_text;
using qv::test::TempDir;
using qv::test::write_file;
namespace fs = std::filesystem;
using Pairs = qv::platform::EnvPairs;

const fs::path kLlvm14 = "/usr/lib/llvm-14/bin";

// The second line of a probe failure: the excerpt.
std::string excerpt_of(const std::string& failure) {
  // For "a\nb\nc" start is 2 and the result is "b". Without a line break, npos + 1 wraps to 0 and
  // the whole text is returned.
  const size_t start = failure.find('\n') + 1;
  return failure.substr(start, failure.find('\n', start) - start);
}

TEST(ToolchainProbe, RealClangCl14HasNoBitHeader) {
  if (!fs::exists(kLlvm14 / "clang-cl")) GTEST_SKIP() << "clang-14 is not installed";
  TempDir work;
  // Nothing creates no-headers, so the search for the header must fail. The work folder is not
  // made here either: the probe creates it.
  const auto probe = probe_toolchain(kLlvm14 / "clang-cl", {{"INCLUDE", (work / "no-headers").string()}}, work / "w");
  ASSERT_FALSE(probe);
  const std::string text = probe.error().text();
  EXPECT_TRUE(text.starts_with("the toolchain cannot build the smallest test file: compile with " +
                               (kLlvm14 / "clang-cl").string() + " failed.\n"))
      << text;
  // Column 10 is where the header name begins, after the nine characters of `#include `.
  EXPECT_EQ(excerpt_of(text), (work / "w" / "toolchain_probe.cpp").string() + "(1,10): fatal error: 'bit' file not found");
  EXPECT_NE(text.find("\n\n`INCLUDE` is " + (work / "no-headers").string() + ". That folder list"), std::string::npos);
  // The source is left in the work folder after a failed compile.
  EXPECT_EQ(read_file_text(work / "w" / "toolchain_probe.cpp"), kProbeSource);
}

// A clang-cl that makes a real COFF object with clang-cl-14, and the real
// lld-link-14 beside it, which finds no system libraries to link with.
TEST(ToolchainProbe, RealLldLinkFailsToLink) {
  if (!fs::exists("/usr/bin/clang-cl-14") || !fs::exists("/usr/bin/lld-link-14"))
    GTEST_SKIP() << "clang-14 or lld-14 is not installed";
  TempDir dir;
  const fs::path bin = dir / "llvm";
  // The loop picks the object path out of the /Fo argument (`/Fo/x/y.obj` gives `/x/y.obj`). The
  // script then compiles a C file that includes nothing, so the compile step passes without
  // Windows headers and the failure is left to the linker.
  write_script(bin / "clang-cl",
               "for a; do case \"$a\" in /Fo*) out=\"${a#/Fo}\";; esac; done\n"
               "printf 'int main(void) { return 0; }\\n' > " + sh_quote((dir / "tiny.c").string()) + "\n"
               "exec /usr/bin/clang-cl-14 /nologo /c \"/Fo$out\" " + sh_quote((dir / "tiny.c").string()) + "\n");
  // lld chooses its flavour from the name it is started under, so the link must be called
  // lld-link.
  fs::create_symlink("/usr/bin/lld-link-14", bin / "lld-link");
  const auto probe = probe_toolchain(bin / "clang-cl", {}, dir / "w");
  ASSERT_FALSE(probe);
  const std::string text = probe.error().text();
  EXPECT_TRUE(text.starts_with("the toolchain cannot build the smallest test file: link with " +
                               (bin / "lld-link").string() + " failed.\n"))
      << text;
  // Only the start is compared, because which library is missed first is up to the linker.
  EXPECT_TRUE(excerpt_of(text).starts_with("lld-link: error: could not open ")) << text;
  EXPECT_NE(text.find("\n\n`INCLUDE` is (none). That folder list"), std::string::npos);
  // The object shows that the compile step did its work before the link failed.
  EXPECT_TRUE(fs::exists(dir / "w" / "toolchain_probe.obj"));
}

TEST(ToolchainProbe, FailuresOfStandInTools) {
  struct Case {
    const char* what;
    std::string clang_cl, lld_link;  // sh bodies; empty lld_link: none beside clang-cl
    std::string step, excerpt;
  };
  // The first compiler exits 0 without making an object and the link step still runs, so the probe
  // goes by exit status. In the second case the linker would succeed, so the compile failure must
  // end the probe. In the third, the excerpt is the trimmed error line from standard error, not
  // the note printed earlier.
  const std::vector<Case> cases = {
      {"a linker that cannot open kernel32.lib", "exit 0\n",
       "printf \"cannot open input file 'kernel32.lib'\\n\"\nexit 1\n", "link",
       "cannot open input file 'kernel32.lib'"},
      {"a compile that fails with no output", "exit 2\n", "exit 0\n", "compile", ""},
      {"a compile error on standard error after notes", "echo note one\necho '  x.cpp: error: boom  ' >&2\nexit 1\n",
       "", "compile", "x.cpp: error: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_script(dir / "llvm" / "clang-cl", c.clang_cl);
    if (!c.lld_link.empty()) write_script(dir / "llvm" / "lld-link", c.lld_link);
    // `INCLUDE` is given twice, and the expected text quotes the first value, i1.
    const auto probe = probe_toolchain(dir / "llvm" / "clang-cl", {{"INCLUDE", "i1"}, {"INCLUDE", "i2"}}, dir / "w");
    ASSERT_FALSE(probe);
    const std::string tool = (dir / "llvm" / (c.step == "link" ? "lld-link" : "clang-cl")).string();
    EXPECT_EQ(probe.error().text(),
              "the toolchain cannot build the smallest test file: " + c.step + " with " + tool + " failed.\n" +
                  c.excerpt + "\n\n`INCLUDE` is i1. That folder list comes from `vcvars64.bat`; if it points at an "
                  "install without the C++ workload, or at an older toolset than the one validated, add \"Desktop "
                  "development with C++\" in Visual Studio Installer and build again.");
  }
}

TEST(ToolchainProbe, ArgumentsAndEnvironmentOfAPassingPair) {
  ToolchainWorld world;
  // A value inherited from this process would reach the child as from-launcher and show up in the
  // checks below.
  for (std::string_view name : kBuildEnvNames) ToolchainWorld::set(std::string(name).c_str(), "from-launcher");
  ToolchainWorld::set("QV_PROBE_KEPT", "kept");
  const fs::path bin = world.root() / "llvm";
  install_stand_in(bin, "clang-cl");
  install_stand_in(bin, "lld-link");
  const fs::path work = world.root() / "deep" / "work";
  // A program left by an earlier run must not pass for the result of this one.
  write_file(work / "toolchain_probe.exe", "old");
  // `LIB` appears twice: the child is expected to see the last value, second.
  const Pairs env = {{"INCLUDE", "C:\\VS\\include"}, {"PATH", "/usr/bin:/bin"}, {"LIB", "first"}, {"LIB", "second"}};
  const auto probe = probe_toolchain(bin / "clang-cl", env, work);
  // Cleared before the first ASSERT that could leave the test, since ToolchainWorld restores only
  // the names it saved itself.
  for (std::string_view name : kBuildEnvNames) ToolchainWorld::set(std::string(name).c_str(), std::nullopt);
  ToolchainWorld::set("QV_PROBE_KEPT", std::nullopt);
  ASSERT_TRUE(probe) << probe.error().text();

  const auto runs = qv::test::stand_in_runs(bin);
  // Must stop the test on a mismatch, because runs[0] and runs[1] are read next.
  ASSERT_EQ(runs.size(), 2u);
  const std::string obj = (work / "toolchain_probe.obj").string();
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{(bin / "clang-cl").string(), "/nologo", "/std:c++20", "/EHsc",
                                                    "/c", "/Fo" + obj, (work / "toolchain_probe.cpp").string(), "/W3",
                                                    "/DNOMINMAX"}));
  EXPECT_EQ(runs[1].argv, (std::vector<std::string>{(bin / "lld-link").string(), "/nologo", "/subsystem:console",
                                                    "/out:" + (work / "toolchain_probe.exe").string(), obj}));
  for (const auto& run : runs) {
    EXPECT_EQ(fs::path(run.cwd), work);
    for (std::string_view name : kBuildEnvNames)
      if (name != "INCLUDE" && name != "LIB") {
        // Build variables that env does not give are removed from the child, not inherited.
        EXPECT_FALSE(run.env.contains(std::string(name))) << name;
      }
    EXPECT_EQ(run.env.at("INCLUDE"), "C:\\VS\\include");
    EXPECT_EQ(run.env.at("LIB"), "second");
    EXPECT_EQ(run.env.at("PATH"), "/usr/bin:/bin");
    // A variable outside kBuildEnvNames passes through from this process.
    EXPECT_EQ(run.env.at("QV_PROBE_KEPT"), "kept");
  }
  EXPECT_FALSE(fs::exists(work / "toolchain_probe.exe"));  // the old one was deleted; the stand-in made none
  EXPECT_EQ(read_file_text(work / "toolchain_probe.cpp"), kProbeSource);
}

TEST(ToolchainProbe, NoLinkerBesideAndNothingToStart) {
  TempDir dir;
  install_stand_in(dir / "llvm", "clang-cl");
  // Without a linker beside it, a compiler that succeeds is enough for the probe to pass.
  EXPECT_TRUE(probe_toolchain(dir / "llvm" / "clang-cl", {}, dir / "w"));
  EXPECT_EQ(qv::test::stand_in_programs(dir / "llvm"), std::vector<std::string>{"clang-cl"});

  // A compiler that cannot be started is reported as "running ...", not as a failed compile step.
  const auto missing = probe_toolchain(dir / "none" / "clang-cl", {}, dir / "w");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("running " + (dir / "none" / "clang-cl").string() + ": "))
      << missing.error().text();

  // A plain file in the place of a parent folder makes creating the work folder fail, whatever
  // rights the test runs with.
  write_file(dir / "file", "");
  const auto blocked = probe_toolchain(dir / "llvm" / "clang-cl", {}, dir / "file" / "w");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().text().starts_with("creating " + (dir / "file" / "w").string() + ": "))
      << blocked.error().text();
}

}  // namespace

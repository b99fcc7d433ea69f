/*
 * Runs setup_msvc_env_for with a fake cmd and a shell script in place of vcvars64.bat, then checks
 * the variables it captures, the script it hands to cmd and its error texts. Each test starts from
 * a VcvarsMachine, which sets PATH and TMPDIR for the whole process; cmd() then decides what the
 * fake cmd lists, and can be called again to change it. The temporary script is deleted by the
 * time the setup returns, so its text is checked through the copy the batch file makes while it
 * runs. Only the last test uses cached_msvc_env, because its first result stays for the rest of
 * the process.
 */
#include "tarnwick/toolchain/msvc_env.h"

#include <thread>

#include <gtest/gtest.h>

#include "apps/tarnwick/toolchain/tests/posix/scan_world.h"
#include "tests/support/stand_ins.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using qv::test::install_stand_in;
using qv::test::read_file_text;
using qv::test::StandInBehaviour;
using qv::test::write_file;
namespace fs = std::filesystem;
using Pairs = qv::platform::EnvPairs;

// The {} takes the path of the batch file. A failing cmd, a missing INCLUDE or LIB and a time-out
// share this text; what cmd wrote to standard error follows it in parentheses.
const std::string kNoCpp =
    "`vcvars64.bat` did not set up a C++ environment ({}). Its INCLUDE and LIB are what clang-cl needs; a Visual "
    "Studio install without the C++ workload reports this. Open Visual Studio Installer, modify the install, and add "
    "\"Desktop development with C++\".";

// The fake cmd first on our PATH, a private temporary folder, and an install
// whose vcvars64.bat prints a banner and keeps a copy of the script it was called from.
struct VcvarsMachine {
  // Must stay the first member: the paths below are initialised from its root, in the order of
  // declaration.
  ToolchainWorld world;
  fs::path bin = world.root() / "bin";
  fs::path tmp = world.root() / "tmp";
  fs::path install = world.root() / "vs22";
  fs::path copy = world.root() / "script-copy.cmd";
  VcvarsMachine() {
    // The system folders stay on PATH because the batch file's body calls cp by its bare name.
    ToolchainWorld::set("PATH", bin.string() + ":/usr/bin:/bin");
    ToolchainWorld::set("TMPDIR", tmp.string());
    fs::create_directories(tmp);
    // The script's name holds a process id, so the body finds it by pattern; $TMPDIR is left for
    // the shell to expand when it runs.
    write_vcvars("echo banner line\necho warning >&2\ncp \"$TMPDIR\"/tarnwick-vcvars-*.cmd " +
                 sh_quote(copy.string()) + "\n");
  }
  // Runs before world is destroyed, so that later tests do not inherit a temporary folder inside
  // this machine's root.
  ~VcvarsMachine() { ToolchainWorld::set("TMPDIR", std::nullopt); }
  void write_vcvars(const std::string& body) const { write_file(vcvars64_path(install), body); }
  void cmd(const StandInBehaviour& b) const { install_stand_in(bin, "cmd", b); }
  std::string bat() const { return vcvars64_path(install).string(); }
  VsInstall vs() const { return {install, "17.14.1", 17}; }
};

TEST(MsvcSetup, CapturesTheSetListingThroughCmd) {
  VcvarsMachine m;
  // Ten entries go in and nine come out: "=C:=C:\work", the form in which cmd keeps a drive's
  // current folder, has no name before its first = and is dropped.
  m.cmd({.set = {"=C:=C:\\work", "ALLUSERSPROFILE=C:\\ProgramData", "INCLUDE=C:\\VS\\include;C:\\Kits\\um",
                 "LIB=C:\\VS\\lib", "VCINSTALLDIR=C:\\VS\\VC\\", "Path=C:\\VS\\bin;C:\\Windows",
                 "ProgramFiles(x86)=C:\\Program Files (x86)", "UCRTVersion=10.0.22621.0",
                 "VCToolsInstallDir=C:\\VS\\VC\\Tools\\MSVC\\14.44.35207\\", "WindowsSDKVersion=10.0.22621.0\\"}});
  const auto env = setup_msvc_env_for(m.vs());
  ASSERT_TRUE(env) << env.error().text();
  // Only the listing counts: the banner went to nul.
  EXPECT_EQ(env->vars.size(), 9u);
  EXPECT_EQ(env->vars.at("Path"), "C:\\VS\\bin;C:\\Windows");
  // Names keep the case of the listing, and a lookup in vars is case-sensitive.
  EXPECT_FALSE(env->vars.contains("PATH"));
  EXPECT_EQ(env->vars.at("ProgramFiles(x86)"), "C:\\Program Files (x86)");
  // The pairs follow an order of their own, not the listing's: VCINSTALLDIR is listed third and
  // comes last. Path, ALLUSERSPROFILE and ProgramFiles(x86) stay in vars alone.
  EXPECT_EQ(env->pairs, (Pairs{{"INCLUDE", "C:\\VS\\include;C:\\Kits\\um"},
                               {"LIB", "C:\\VS\\lib"},
                               {"UCRTVersion", "10.0.22621.0"},
                               {"WindowsSDKVersion", "10.0.22621.0\\"},
                               {"VCToolsInstallDir", "C:\\VS\\VC\\Tools\\MSVC\\14.44.35207\\"},
                               {"VCINSTALLDIR", "C:\\VS\\VC\\"}}));
  // cmd got /C and the script, which held the three lines byte for byte; the script is gone.
  const auto runs = qv::test::stand_in_runs(m.bin);
  ASSERT_EQ(runs.size(), 1u);
  const std::string script = (m.tmp / ("tarnwick-vcvars-" + std::to_string(::getpid()) + ".cmd")).string();
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{runs[0].argv[0], "/C", script}));
  EXPECT_EQ(read_file_text(m.copy), "@echo off\r\ncall \"" + m.bat() + "\" 1>nul 2>nul\r\nset\r\n");
  EXPECT_FALSE(fs::exists(script));
}

TEST(MsvcSetup, FailuresNameTheBatchFile) {
  struct Case {
    const char* what;
    StandInBehaviour cmd;
    std::string tail;  // after the final full stop
  };
  // The first case lists both INCLUDE and LIB, so the exit code alone must fail it; the blanks and
  // the CR LF around its message are trimmed. The other two exit 0 and write no error, which
  // leaves the tail empty.
  const std::vector<Case> cases = {
      {"cmd exits 1 with a message", {.err = "  The input line is too long.\r\n", .exit = 1,
                                      .set = {"INCLUDE=i", "LIB=l"}}, " (The input line is too long.)"},
      {"no INCLUDE", {.set = {"LIB=l", "Path=p"}}, ""},
      {"no LIB", {.set = {"INCLUDE=i"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VcvarsMachine m;
    m.cmd(c.cmd);
    const auto env = setup_msvc_env_for(m.vs());
    ASSERT_FALSE(env);
    std::string want = kNoCpp;
    want.replace(want.find("{}"), 2, m.bat());
    EXPECT_EQ(env.error().text(), want + c.tail);
  }
  VcvarsMachine m;
  // Present but empty is enough: only an absent INCLUDE or LIB fails the setup.
  m.cmd({.set = {"INCLUDE=", "LIB="}});
  const auto empty_values = setup_msvc_env_for(m.vs());
  ASSERT_TRUE(empty_values);
  EXPECT_EQ(empty_values->pairs, (Pairs{{"INCLUDE", ""}, {"LIB", ""}}));

  fs::remove(vcvars64_path(m.install));
  EXPECT_EQ(setup_msvc_env_for(m.vs()).error().text(),
            m.bat() + " is missing, so the Visual Studio environment cannot be set up");
}

TEST(MsvcSetup, ACmdThatCannotStartOrHangs) {
  VcvarsMachine m;
  // No cmd anywhere on PATH.
  const auto not_started = setup_msvc_env_for(m.vs());
  ASSERT_FALSE(not_started);
  // Only the prefix is compared, as the rest is the reason the start failed.
  EXPECT_TRUE(not_started.error().text().starts_with("running " + m.bat() + ": ")) << not_started.error().text();

  // A vcvars64.bat that never returns: cmd's tree is stopped and the setup failed.
  m.cmd({.set = {"INCLUDE=i", "LIB=l"}});
  // exec puts sleep in the shell's place. Its 600 seconds far outlast the 300 ms limit below, so
  // the setup can return early only by stopping it.
  m.write_vcvars("exec /bin/sleep 600\n");
  const auto hung = setup_msvc_env_for(m.vs(), std::chrono::milliseconds(300));
  ASSERT_FALSE(hung);
  std::string want = kNoCpp;
  EXPECT_EQ(hung.error().text(), want.replace(want.find("{}"), 2, m.bat()));
  // The script is removed after a time-out too.
  EXPECT_TRUE(fs::is_empty(m.tmp));
}

TEST(MsvcSetup, AScriptLeftByAnotherIsReplacedNotWrittenThrough) {
  VcvarsMachine m;
  m.cmd({.set = {"INCLUDE=i", "LIB=l"}});
  const fs::path victim = m.world.root() / "victim.txt";
  write_file(victim, "keep");
  // The link sits at the very path the setup is about to use, which depends on the TMPDIR that the
  // machine has already set. Opening that path for writing would follow the link and overwrite the
  // victim.
  fs::create_symlink(victim, vcvars_script_path());
  ASSERT_TRUE(setup_msvc_env_for(m.vs()));
  EXPECT_EQ(read_file_text(victim), "keep");
  EXPECT_EQ(read_file_text(m.copy), "@echo off\r\ncall \"" + m.bat() + "\" 1>nul 2>nul\r\nset\r\n");
}

TEST(MsvcSetup, CachedOnceWithItsErrorForConcurrentFirstCallers) {
  VcvarsMachine m;
  plant_vs(m.world, {{"vs22", "17.14.1"}, {"vs19", "16.11.5"}},
           "cp \"$TMPDIR\"/tarnwick-vcvars-*.cmd " + sh_quote(m.copy.string()) + "\n");
  m.cmd({.exit = 2, .set = {"INCLUDE=i"}});
  // Sized before the threads start and never grown, so the reference each thread holds to its own
  // slot stays valid.
  std::vector<const qv::Result<MsvcEnv>*> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = &cached_msvc_env(); });
  for (auto& t : threads) t.join();
  // Equal pointers: the callers share one stored result, not equal copies of it.
  for (auto* s : seen) EXPECT_EQ(s, seen.front());
  ASSERT_FALSE(*seen.front());
  EXPECT_TRUE(seen.front()->error().text().starts_with("`vcvars64.bat` did not set up a C++ environment (" +
                                                       m.bat() + ")."));
  // A later call does not try again, even with a good cmd now.
  m.cmd({.set = {"INCLUDE=i", "LIB=l"}});
  EXPECT_FALSE(cached_msvc_env());
  // One recorded run after nine calls: the failure was cached and cmd was not started again.
  EXPECT_EQ(qv::test::stand_in_programs(m.bin), std::vector<std::string>{"cmd"});

  // The first listed install, whether the scan chose it or not.
  EXPECT_EQ(cached_vcvars(), std::pair(vcvars64_path(m.install), uint32_t{17}));
}

}  // namespace

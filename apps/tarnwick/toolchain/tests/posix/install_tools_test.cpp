// The installer of missing tools: winget's lookup, the script on disk, and
// its start through a recording cmd on PATH.

#include <thread>

#include <gtest/gtest.h>

#include "qv-platform/process.h"
#include "tarnwick/toolchain/install_tools.h"
#include "tests/support/env_vars.h"
#include "tests/support/launcher_env.h"
#include "tests/support/stand_ins.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

// The detached cmd records its run a moment after the start returns.
std::vector<qv::test::StandInRun> wait_for_runs(const fs::path& folder, size_t count) {
  for (int i = 0; i < 500; ++i) {
    auto runs = qv::test::stand_in_runs(folder);
    if (runs.size() >= count) return runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return qv::test::stand_in_runs(folder);
}

TEST(InstallTools, WingetOnlyInAbsoluteFolders) {
  tarnwick::test::LauncherEnv env;  // the working folder is its root
  const std::string sep(1, qv::platform::kSearchPathSeparator);
  qv::test::install_stand_in(env.root(), "winget");
  qv::test::install_stand_in(env.root() / "tools", "winget");
  EXPECT_FALSE(winget_available(sep + sep));  // the empty piece is not the working folder
  EXPECT_FALSE(winget_available(" " + sep + "tools"));
  EXPECT_TRUE(winget_available("tools" + sep + (env.root() / "tools").string()));
  EXPECT_FALSE(winget_available(""));
}

TEST(InstallTools, ScriptWrittenAndStartedInItsOwnConsole) {
  tarnwick::test::LauncherEnv env;
  env.set_appdata(env.root() / "a&b c");
  const fs::path bin = env.root() / "bin";
  qv::test::install_stand_in(bin, "cmd");
  qv::test::EnvVars vars;
  vars.set("PATH", bin.string());

  const std::vector<std::string> lines{
      "winget install --id Ninja-build.Ninja --exact --accept-package-agreements --accept-source-agreements",
      "py -m pip install rude"};
  auto script = start_install_script(lines);
  ASSERT_TRUE(script) << script.error().text();
  EXPECT_EQ(*script, env.root() / "a&b c" / "Tarnwick" / "work" / "install-build-tools.cmd");
  EXPECT_EQ(qv::test::read_file_text(*script), build_tools_script_text(lines));
  const auto runs = wait_for_runs(bin, 1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"cmd", "/D", "/C", script->string()}));  // the path whole

  // python3 reads 14 lines, each ended by CR LF.
  auto split = qv::platform::run({.argv = {"/usr/bin/python3", "-c",
                                           "import sys;t=open(sys.argv[1],'rb').read();p=t.split(b'\\r\\n');"
                                           "print(len(p)-1, p[-1]==b'', b'\\n' in b''.join(p))",
                                           script->string()}});
  ASSERT_TRUE(split) << split.error().text();
  EXPECT_EQ(split->text(qv::platform::Stream::Stdout), "14 True False");

  // Nothing to install: nothing written, nothing started.
  fs::remove(*script);
  auto none = start_install_script({});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, fs::path());
  EXPECT_FALSE(fs::exists(*script));
  EXPECT_EQ(qv::test::stand_in_runs(bin).size(), 1u);
}

TEST(InstallTools, FailuresSayWhatFailed) {
  tarnwick::test::LauncherEnv env;
  const std::vector<std::string> lines{"py -m pip install rude"};
  qv::test::EnvVars vars;
  vars.set("PATH", (env.root() / "empty").string());
  // No cmd to start: the script stays on disk.
  auto r = start_install_script(lines);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("starting the installer: ")) << r.error().text();
  EXPECT_TRUE(fs::exists(env.per_user() / "work" / "install-build-tools.cmd"));

  // cmd would expand a % of the path.
  env.set_appdata(env.root() / "100%");
  r = start_install_script(lines);
  ASSERT_FALSE(r);
  const fs::path percent = env.root() / "100%" / "Tarnwick" / "work" / "install-build-tools.cmd";
  EXPECT_EQ(r.error().text(), "the install script " + percent.string() + " cannot be started: its path holds %");

  // The data folder's place is a file.
  env.set_appdata(env.root() / "file");
  qv::test::write_file(env.root() / "file", "");
  r = start_install_script(lines);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("creating " + (env.root() / "file" / "Tarnwick" / "work").string() + ": "))
      << r.error().text();

  env.set_appdata(std::nullopt);
  r = start_install_script(lines);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "APPDATA is not set");

  // Nothing is installed on this system: the text says so, and points nowhere it cannot go.
  auto all = install_missing_tools();
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text(), "Installing build tools needs Windows' package manager; on this system install them "
                                "with your package manager");
  EXPECT_EQ(no_installer_text(std::vector<std::string>{"Python", "rude (Python package)"}),
            "Installing build tools needs Windows' package manager; on this system install Python, rude (Python "
            "package) with your package manager");
}

}  // namespace

// The install script as cmd runs it: a failing installer is noted and the
// next line still runs. The script is started the way run_install_script
// starts it (the batch file itself, through cmd's /s form), here with its
// output captured instead of a console window of its own.

#include <gtest/gtest.h>

#include "qv-platform/process.h"
#include "tarnwick/toolchain/install_tools.h"
#include "tests/support/stand_ins.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

TEST(InstallScriptUnderCmd, AFailingInstallerIsNotedAndTheNextOneRuns) {
  qv::test::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  qv::test::install_stand_in(bin, "winget", {.out = "installer failed\n", .exit = 1});
  qv::test::install_stand_in(bin, "py", {.out = "installed rude\n"});
  const std::vector<std::string> lines{"winget install --id Ninja-build.Ninja --exact", "py -m pip install rude"};
  // A folder name cmd would split at, were the path not kept in quotes.
  const fs::path script = dir.path() / "a&b c" / "install-build-tools.cmd";
  qv::test::write_file(script, build_tools_script_text(lines));

  qv::platform::ProcessOptions options{.argv = {script.string()}};
  options.env.push_back(qv::platform::EnvEdit::set("PATH", bin.string()));
  auto run = qv::platform::run(std::move(options));  // "pause" reads the empty standard input
  ASSERT_TRUE(run) << run.error().text();
  const std::string out = run->text(qv::platform::Stream::Stdout);
  const std::string expected_in_order[] = {
      "Installing what Tarnwick needs.",
      "=== winget install --id Ninja-build.Ninja --exact ===",
      "installer failed",
      "That one did not finish.",
      "=== py -m pip install rude ===",
      "installed rude",
      "Done. Close this window, then press Check again on Requirements.",
  };
  size_t at = 0;
  for (const auto& text : expected_in_order) {
    const size_t found = out.find(text, at);
    ASSERT_NE(found, std::string::npos) << text << "\n" << out;
    at = found + text.size();
  }
  EXPECT_EQ(out.find("That one did not finish.", out.find("installed rude")), std::string::npos) << out;
  const auto runs = qv::test::stand_in_runs(bin);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].program, "winget");
  EXPECT_EQ(runs[1].program, "py");
}

TEST(InstallScriptUnderCmd, APercentInThePathIsRefused) {
  const auto r = run_install_script(fs::path("C:\\Users\\a%b\\install-build-tools.cmd"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "the install script C:\\Users\\a%b\\install-build-tools.cmd cannot be started: its path holds %");
}

}  // namespace

/*
 * Covers the text handling around Visual Studio's environment script. vcvars_script_text writes a
 * batch file that calls vcvars64.bat and then runs set, and parse_set_listing turns a listing of
 * that kind into a map of names to values. The last test covers the case without any install,
 * which has to end in an error.
 */
#include "tarnwick/toolchain/msvc_env.h"

#include <gtest/gtest.h>

#include "qv-platform/system.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string>;

TEST(SetListing, NamesAreExactAndOddLinesSkipped) {
  struct Case {
    const char* what;
    std::string listing;
    Vars vars;
  };
  // A line is split at its first "=", so values may hold more of them. In the INCLUDE row both
  // carriage returns go with the line end, while the blanks on either side of the value stay.
  const std::vector<Case> cases = {
      {"Path keeps its letter case; PATH is another name", "Path=C:\\VS\\bin;C:\\Windows\r\n",
       {{"Path", "C:\\VS\\bin;C:\\Windows"}}},
      {"cmd's per-drive folders begin with =", "=C:=C:\\work\r\n=ExitCode=00000000\r\nA=1\r\n", {{"A", "1"}}},
      {"parentheses and underscores are name characters", "ProgramFiles(x86)=C:\\Program Files (x86)\r\n__X_1=y\r\n",
       {{"ProgramFiles(x86)", "C:\\Program Files (x86)"}, {"__X_1", "y"}}},
      {"a name with a blank or another sign is skipped", "MY VAR=1\r\nA-B=2\r\nÄ=3\r\nok=4\r\n", {{"ok", "4"}}},
      {"the value is the rest of the line, untrimmed", "INCLUDE= a=b;c= \r\r\n", {{"INCLUDE", " a=b;c= "}}},
      {"empty values are values", "LIB=\r\n", {{"LIB", ""}}},
      {"a later line replaces an earlier one", "X=1\nX=2\n", {{"X", "2"}}},
      {"lines without = and blank lines", "banner line\r\n\r\n\nY=\n", {{"Y", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_set_listing(c.listing), c.vars) << c.what;
}

TEST(VcvarsScript, ThreeCrLfLinesWithPercentDoubled) {
  // Joined piece by piece so that the separators are the host's own; the expected text uses the
  // same plain.string().
  const fs::path plain = fs::path("C:\\VS") / "VC" / "Auxiliary" / "Build" / "vcvars64.bat";
  // The call's own output goes to nul on both streams, which leaves the output of set as the only
  // text the script prints.
  EXPECT_EQ(vcvars_script_text(plain), "@echo off\r\ncall \"" + plain.string() + "\" 1>nul 2>nul\r\nset\r\n");
  // cmd would expand %VS% in the call line and run another file.
  EXPECT_EQ(vcvars_script_text(fs::path("D:\\100%VS%\\vcvars64.bat")),
            "@echo off\r\ncall \"D:\\100%%VS%%\\vcvars64.bat\" 1>nul 2>nul\r\nset\r\n");
  // The process id in the name keeps two launchers running at once from writing to the same
  // script.
  EXPECT_EQ(vcvars_script_path(), fs::temp_directory_path() / ("tarnwick-vcvars-" +
                                                               std::to_string(qv::platform::current_process_id()) +
                                                               ".cmd"));
}

TEST(VcvarsScript, NoInstallIsTheShortError) {
  const auto env = setup_msvc_env_for(std::nullopt);
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().text(), "Visual Studio's C++ tools were not found");
}

}  // namespace

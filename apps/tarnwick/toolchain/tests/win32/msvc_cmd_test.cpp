// The real cmd runs a vcvars64.bat of our own and its `set` listing is read back.
#include "tarnwick/toolchain/msvc_env.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
using qv::test::TempDir;
using qv::test::write_file;
namespace fs = std::filesystem;

TEST(MsvcSetupCmd, TheRealCmdRunsVcvarsAndSetParses) {
  // A "%" in the install folder: cmd must run this file, not one named after an expanded variable.
  for (const char* folder : {"vs", "100%OS%vs"}) {
    SCOPED_TRACE(folder);
    // A new folder for each round, so the second cannot pick up the batch file of the first.
    TempDir dir;
    const fs::path install = dir / folder;
    // The "@" keeps cmd from echoing the lines. VCToolsInstallDir ends in a backslash just before
    // the line break, and that backslash must survive the reading.
    write_file(vcvars64_path(install),
               "@echo banner that goes to nul\r\n"
               "@set INCLUDE=C:\\VS\\include;C:\\Kits\\um\r\n"
               "@set LIB=C:\\VS\\lib\r\n"
               "@set VCToolsInstallDir=C:\\VS\\VC\\Tools\\MSVC\\14.44.35207\\\r\n"
               "@set QV_WITH_EQUALS=a=b\r\n");
    const auto env = setup_msvc_env_for(VsInstall{install, "17.14.1", 17});
    ASSERT_TRUE(env) << env.error().text();
    EXPECT_EQ(env->vars.at("INCLUDE"), "C:\\VS\\include;C:\\Kits\\um");
    // The listing is split at the first "=" of a line, so the value keeps its own.
    EXPECT_EQ(env->vars.at("QV_WITH_EQUALS"), "a=b");
    EXPECT_FALSE(env->vars.contains("banner that goes to nul"));
    // Guards the indexing below, and makes sure back() is a different pair from the first two.
    ASSERT_GE(env->pairs.size(), 3u);
    EXPECT_EQ(env->pairs[0], (std::pair<std::string, std::string>{"INCLUDE", "C:\\VS\\include;C:\\Kits\\um"}));
    EXPECT_EQ(env->pairs[1], (std::pair<std::string, std::string>{"LIB", "C:\\VS\\lib"}));
    EXPECT_EQ(env->pairs.back(),
              (std::pair<std::string, std::string>{"VCToolsInstallDir", "C:\\VS\\VC\\Tools\\MSVC\\14.44.35207\\"}));
    // The setup must leave no script of its own behind once it returns.
    EXPECT_FALSE(fs::exists(vcvars_script_path()));
  }
}

TEST(MsvcSetupCmd, AVcvarsWithoutTheCppWorkload) {
  TempDir dir;
  // Writes its message to the error stream and exits with 1 before setting any variable.
  write_file(vcvars64_path(dir / "vs"), "@echo no C++ here 1>&2\r\n@exit /b 1\r\n");
  const auto env = setup_msvc_env_for(VsInstall{dir / "vs", "17.14.1", 17});
  ASSERT_FALSE(env);
  // Compares the text up to the bracket and leaves open what is reported inside it.
  EXPECT_TRUE(env.error().text().starts_with("`vcvars64.bat` did not set up a C++ environment (")) << env.error().text();
}

}  // namespace

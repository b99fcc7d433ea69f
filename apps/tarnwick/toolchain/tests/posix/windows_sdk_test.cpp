/*
 * Plants small fake Windows SDK trees in a temporary world and checks which of them the locator
 * accepts. One route reads the variables of a Visual Studio prompt, the other scans the Windows
 * Kits folder under Program Files (x86). On both routes a version counts only when its windows.h
 * and its kernel32.lib are present. Found SDKs are mostly compared as whole values, so the version
 * and both of its folders have to agree.
 */
#include "tarnwick/toolchain/windows_sdk.h"

#include <gtest/gtest.h>

#include "apps/tarnwick/toolchain/tests/posix/toolchain_world.h"

namespace {

using namespace tarnwick;
using tarnwick::test::ToolchainWorld;
using qv::test::write_file;
namespace fs = std::filesystem;

// These are bit flags tested with &, so kBoth has to stay the union of the other two.
enum Parts : unsigned { kHeaders = 1, kLibs = 2, kBoth = 3 };

// One version of an SDK under `root`: its header and/or library files.
void plant_sdk(const fs::path& root, const std::string& version, unsigned parts) {
  // The half that is left out still gets its folder, so a version is rejected for the missing file
  // and not for a missing directory.
  if (parts & kHeaders) write_file(root / "Include" / version / "um" / "windows.h", "#pragma once\n");
  else fs::create_directories(root / "Include" / version / "um");
  if (parts & kLibs) write_file(root / "Lib" / version / "um" / "x64" / "kernel32.lib", "!<arch>\n");
  else fs::create_directories(root / "Lib" / version / "um" / "x64");
}

TEST(WindowsSdk, FromTheVisualStudioVariables) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> vars;  // "{sdk}" in WindowsSdkDir stands for the planted root
    std::optional<std::string> version;
  };
  // Backslashes are stripped only from the end of the version, and a version that is empty after
  // that gives no SDK. The variable names are compared with their case, so WINDOWSSDKDIR is not
  // seen.
  const std::vector<Case> cases = {
      {"trailing backslash dropped", {{"WindowsSdkDir", "{sdk}"}, {"WindowsSDKVersion", "10.0.22621.0\\"}},
       "10.0.22621.0"},
      {"several trailing backslashes", {{"WindowsSdkDir", "{sdk}"}, {"WindowsSDKVersion", "10.0.22621.0\\\\\\"}},
       "10.0.22621.0"},
      {"only backslashes", {{"WindowsSdkDir", "{sdk}"}, {"WindowsSDKVersion", "\\\\"}}, std::nullopt},
      {"version lacking kernel32.lib: no other version is tried",
       {{"WindowsSdkDir", "{sdk}"}, {"WindowsSDKVersion", "10.0.26100.0\\"}}, std::nullopt},
      {"no WindowsSDKVersion", {{"WindowsSdkDir", "{sdk}"}}, std::nullopt},
      {"names match case and all", {{"WINDOWSSDKDIR", "{sdk}"}, {"WindowsSDKVersion", "10.0.22621.0"}},
       std::nullopt},
  };
  ToolchainWorld world;
  const fs::path sdk = world.root() / "D" / "Kits";  // an SDK on another drive
  plant_sdk(sdk, "10.0.22621.0", kBoth);
  plant_sdk(sdk, "10.0.26100.0", kHeaders);
  // This is a complete copy of the version that has only headers under the other root. The
  // 10.0.26100.0 case would find it if the lookup by variables fell back to the kits folder.
  plant_sdk(world.program_files_x86() / "Windows Kits" / "10", "10.0.26100.0", kBoth);
  // Each case is taken by value because the placeholder is overwritten in place and the table is
  // const.
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    for (auto& [name, value] : c.vars)
      if (value == "{sdk}") value = sdk.string();
    const auto found = sdk_from_env(c.vars);
    ASSERT_EQ(found.has_value(), c.version.has_value());
    if (!found) continue;
    EXPECT_EQ(*found, (WindowsSdk{*c.version, sdk / "Include" / *c.version, sdk / "Lib" / *c.version}));
  }
}

TEST(WindowsSdk, NewestCompleteVersionUnderTheKitsFolder) {
  struct Planted {
    std::string version;
    unsigned parts;
  };
  struct Case {
    const char* what;
    std::vector<Planted> planted;
    std::optional<std::string> chosen;
  };
  const std::vector<Case> cases = {
      {"headers only is passed over", {{"10.0.26100.0", kHeaders}, {"10.0.22621.0", kBoth}}, "10.0.22621.0"},
      {"libraries only is passed over", {{"10.0.26100.0", kLibs}, {"10.0.22621.0", kBoth}}, "10.0.22621.0"},
      {"numeric order, not text order", {{"10.0.9.0", kBoth}, {"10.0.10240.0", kBoth}}, "10.0.10240.0"},
      {"a longer version is the newer", {{"10.0.22621", kBoth}, {"10.0.22621.0", kBoth}}, "10.0.22621.0"},
      {"names not read as an SDK version are ignored",
       {{"10.0.22621.0-old", kBoth}, {"wdf", kBoth}, {"11.0.1.0", kBoth}, {"10.0.19041.0", kBoth}}, "10.0.19041.0"},
      {"nothing complete", {{"10.0.26100.0", kHeaders}}, std::nullopt},
      {"no Windows Kits at all", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new world for each case keeps an SDK planted by one row from being chosen in the next.
    ToolchainWorld world;
    const fs::path kits = world.program_files_x86() / "Windows Kits" / "10";
    EXPECT_EQ(windows_kits_root(), kits);
    for (const auto& p : c.planted) plant_sdk(kits, p.version, p.parts);
    const auto found = find_sdk_in_kits();
    ASSERT_EQ(found.has_value(), c.chosen.has_value());
    if (found) {
      EXPECT_EQ(*found, (WindowsSdk{*c.chosen, kits / "Include" / *c.chosen, kits / "Lib" / *c.chosen}));
    }
  }
}

TEST(WindowsSdk, KitsFolderFollowsProgramFilesX86) {
  ToolchainWorld world;
  const fs::path other = world.root() / "x86";
  plant_sdk(world.program_files_x86() / "Windows Kits" / "10", "10.0.22621.0", kBoth);
  // Shows that the first folder works, so the failed lookup below can only come from the changed
  // variable.
  ASSERT_TRUE(find_sdk_in_kits());
  ToolchainWorld::set("ProgramFiles(x86)", other.string());
  EXPECT_EQ(windows_kits_root(), other / "Windows Kits" / "10");
  EXPECT_FALSE(find_sdk_in_kits());
  // This version is older than the one in the first folder, so finding it proves that the first
  // folder no longer takes part.
  plant_sdk(other / "Windows Kits" / "10", "10.0.17763.0", kBoth);
  EXPECT_EQ(find_sdk_in_kits()->version, "10.0.17763.0");
}

TEST(WindowsSdk, CompleteMeansFilesThatResolveToFiles) {
  ToolchainWorld world;
  const fs::path inc = world.root() / "inc", lib = world.root() / "lib";
  EXPECT_FALSE(sdk_include_complete(inc));
  fs::create_directories(inc / "um" / "windows.h");  // a folder of that name
  fs::create_directories(lib / "um" / "x64");
  fs::create_symlink(world.root() / "gone.lib", lib / "um" / "x64" / "kernel32.lib");  // a dangling link
  EXPECT_FALSE(sdk_include_complete(inc));
  EXPECT_FALSE(sdk_lib_complete(lib));
  // Creating the target completes the library folder without touching the link, so the check
  // follows links to what they point at.
  write_file(world.root() / "gone.lib", "!<arch>\n");
  EXPECT_TRUE(sdk_lib_complete(lib));
}

}  // namespace

/*
 * Checks how toolchain_from turns a scan and a Visual Studio environment into either one error or
 * a usable toolchain. ScanPlanted lays out files in a temporary folder and hands out a scan and an
 * environment that fit them; table rows then alter one or the other and state the result. The
 * tests cover the errors, the choice of toolset and SDK, and the variables handed to the build's
 * child processes.
 */
#include "tarnwick/toolchain/scan.h"

#include <gtest/gtest.h>

#include "qv-platform/program_names.h"
#include "tests/support/env_vars.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
using qv::test::TempDir;
using qv::test::write_file;
namespace fs = std::filesystem;
using Pairs = qv::platform::EnvPairs;

// A string and not a char, so that it can be joined to a literal: "OVERRIDE" + kScanSep is text,
// while adding a char would move the literal's pointer.
const std::string kScanSep(1, qv::platform::kSearchPathSeparator);

// A machine with a 2022 install, its toolset (with `bit`), a clang-cl beside
// lld-link, and a Windows Kits folder under ProgramFiles(x86).
struct ScanPlanted {
  // The order of these members matters: the paths below are built from `dir`, and `toolset` from
  // `vs`, as the object is initialised from top to bottom.
  TempDir dir;
  qv::test::EnvVars vars;
  fs::path vs = dir / "vs";
  fs::path toolset = vs / "VC" / "Tools" / "MSVC" / "14.44.35207";
  fs::path clang = dir / "llvm" / "bin" / qv::platform::program_file_name("clang-cl");
  fs::path kits = dir / "x86" / "Windows Kits" / "10";
  // No SDK is planted here, though `kits` names its folder. A test that needs one calls
  // complete_sdk first.
  ScanPlanted() {
    vars.set("ProgramFiles(x86)", (dir / "x86").string());
    write_file(toolset / "include" / "bit", "");
    write_file(clang, "");
  }
  // Plants the header and the library that together make a version count as complete; with one of
  // them missing, the version is passed over, as the SDK error text below says.
  void complete_sdk(const fs::path& root, const std::string& version) const {
    write_file(root / "Include" / version / "um" / "windows.h", "");
    write_file(root / "Lib" / version / "um" / "x64" / "kernel32.lib", "");
  }
  // Builds a new scan at each call, so a row can change its own without touching the next. `sdk`
  // and `problems` are not filled in: toolchain_from has to settle the SDK itself.
  BuildToolsScan scan() const {
    BuildToolsScan s;
    s.installs = {VsInstall{vs, "17.14.1", 17}};
    s.vs = s.installs.front();
    s.toolset = MsvcToolset{"14.44.35207", toolset};
    s.llvm = LlvmInfo{clang, "23.1.5", 23};
    s.cmake = "3.29.2";
    s.ninja = "1.11.1";
    return s;
  }
  // Derives `pairs` from `vars`, so both views of the environment agree. A name listed twice would
  // keep its last value.
  MsvcEnv msvc(std::vector<std::pair<std::string, std::string>> listing) const {
    MsvcEnv env;
    for (auto& [name, value] : listing) env.vars[name] = value;
    env.pairs = msvc_env_pairs(env.vars);
    return env;
  }
  std::string vcvars() const { return vcvars64_path(vs).string(); }
  std::string bin() const { return clang.parent_path().string(); }
};

TEST(ToolchainFrom, FailuresInTheirOrder) {
  ScanPlanted p;
  // With a complete SDK in place, the rows before the last one cannot fail for want of an SDK, and
  // the error they get comes from their own change.
  p.complete_sdk(p.kits, "10.0.22621.0");
  const std::string ninja_missing = "Ninja was not found on PATH. Install it with `winget install Ninja-build.Ninja`";
  const std::string sdk_error =
      "no complete Windows SDK was found. Visual Studio's own environment names none, and " + p.kits.string() +
      " has no version with both `Include\\<version>\\um\\windows.h` and `Lib\\<version>\\um\\x64\\kernel32.lib`. "
      "An SDK on another drive is fine once Visual Studio knows about it; otherwise install one through Visual "
      "Studio Installer (Individual components, \"Windows 11 SDK\") or from "
      "https://developer.microsoft.com/windows/downloads/windows-sdk/";
  // Has an include folder but no `bit` header in it, so the folder alone must not be enough.
  const fs::path old_toolset = p.vs / "VC" / "Tools" / "MSVC" / "14.16.1";
  fs::create_directories(old_toolset / "include");
  struct Case {
    const char* what;
    std::function<void(BuildToolsScan&)> change_scan;
    qv::Result<MsvcEnv> msvc;
    bool remove_kits;
    std::string error;
  };
  // The row that removes the kits has to stay last: the folder is deleted for the rest of the
  // test, and a row after it would find no SDK.
  const std::vector<Case> cases = {
      {"the scan's only problem, verbatim", [&](BuildToolsScan& s) { s.problems = {ninja_missing}; },
       p.msvc({{"INCLUDE", ""}, {"LIB", ""}}), false, ninja_missing},
      {"no clang-cl", [](BuildToolsScan& s) { s.llvm.reset(); }, p.msvc({}), false, "clang-cl was not found"},
      {"the environment's error", [](BuildToolsScan&) {}, qv::fail("vcvars said no"), false, "vcvars said no"},
      {"the scan's toolset without `bit`",
       [&](BuildToolsScan& s) { s.toolset = MsvcToolset{"14.16.1", old_toolset}; }, p.msvc({}), false,
       "the MSVC toolset 14.16.1 has no `bit` header in " + (old_toolset / "include").string()},
      {"no toolset anywhere", [](BuildToolsScan& s) { s.toolset.reset(); }, p.msvc({}), false,
       "Visual Studio sets up no MSVC toolset"},
      {"no SDK in the environment or the kits", [](BuildToolsScan&) {}, p.msvc({}), true, sdk_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.remove_kits) fs::remove_all(p.kits);
    BuildToolsScan scan = p.scan();
    c.change_scan(scan);
    const auto got = toolchain_from(scan, c.msvc, "OVERRIDE");
    ASSERT_FALSE(got);
    // The whole text is compared, so rewording a message in toolchain_from means changing it here
    // too.
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(ToolchainFrom, ToolsetAndSdkFromTheEnvironmentFirst) {
  ScanPlanted p;
  p.complete_sdk(p.kits, "10.0.22621.0");
  // Lies outside `kits`, so version 10.0.26100.0 can be reached through WindowsSdkDir alone. The
  // other rows expect 10.0.22621.0 although this newer one is on disk.
  const fs::path other_drive = p.dir / "d" / "Kits";
  p.complete_sdk(other_drive, "10.0.26100.0");
  const fs::path env_toolset = p.dir / "env" / "14.50.1";
  write_file(env_toolset / "include" / "bit", "");
  const fs::path bare_toolset = p.dir / "bare" / "14.51.1";
  fs::create_directories(bare_toolset);
  // The preferred separator is a wide character on Windows, hence the cast before it goes into a
  // narrow string.
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> listing;
    MsvcToolset toolset;
    std::string sdk;
  };
  // In the first row two separators end the folder: the version must still come out as 14.50.1,
  // while the folder keeps its spelling. In the last row the backslash after the SDK version must
  // be gone from the result.
  const std::vector<Case> cases = {
      {"VCToolsInstallDir with a trailing separator names the toolset",
       {{"VCToolsInstallDir", env_toolset.string() + sep + sep}},
       {"14.50.1", env_toolset.string() + sep + sep}, "10.0.22621.0"},
      {"VCToolsInstallDir without `bit`: the scan's toolset, no error",
       {{"VCToolsInstallDir", bare_toolset.string()}}, {"14.44.35207", p.toolset}, "10.0.22621.0"},
      {"no WindowsSdkDir: the newest complete SDK of the kits", {}, {"14.44.35207", p.toolset}, "10.0.22621.0"},
      {"the environment's SDK on another drive",
       {{"WindowsSdkDir", other_drive.string()}, {"WindowsSDKVersion", "10.0.26100.0\\"}},
       {"14.44.35207", p.toolset}, "10.0.26100.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = toolchain_from(p.scan(), p.msvc(c.listing), "OVERRIDE");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->scan.toolset, c.toolset);
    // Must hold before the next line reads through it, so it ends the test instead of noting a
    // failure.
    ASSERT_TRUE(got->scan.sdk);
    EXPECT_EQ(got->scan.sdk->version, c.sdk);
    EXPECT_TRUE(got->scan.problems.empty());
    EXPECT_EQ(got->clang_cl, p.clang);
  }
}

TEST(ToolchainFrom, TheBuildChildrensPairs) {
  ScanPlanted p;
  p.complete_sdk(p.kits, "10.0.22621.0");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> listing;
    std::function<void(BuildToolsScan&)> change_scan;
    Pairs env;
  };
  // The listing's own order is not kept: LIB, PATH, INCLUDE goes in and INCLUDE, LIB, PATH comes
  // out, and `Other` is dropped. With ";" as separator, PATH becomes "OVERRIDE;vsbin". In the last
  // row the parent folder of plain "clang-cl" is empty, so neither NX_LLVM nor NX_LLVM_BIN is
  // added.
  const std::vector<Case> cases = {
      {"PATH replaced in place, then NX_VCVARS, NX_LLVM, NX_LLVM_BIN",
       {{"LIB", "l"}, {"PATH", "vsbin"}, {"INCLUDE", "i"}, {"VCINSTALLDIR", "vc"}, {"Other", "o"}},
       [](BuildToolsScan&) {},
       {{"INCLUDE", "i"}, {"LIB", "l"}, {"PATH", "OVERRIDE" + kScanSep + "vsbin"}, {"VCINSTALLDIR", "vc"},
        {"NX_VCVARS", p.vcvars()}, {"NX_LLVM", p.bin()}, {"NX_LLVM_BIN", p.bin()}}},
#if defined(_WIN32)
      // One variable whatever its case: Visual Studio's Path keeps its folders behind the override.
      {"the listing spells Path: it gets the override in place",
       {{"Path", "vsbin"}, {"INCLUDE", "i"}}, [](BuildToolsScan&) {},
       {{"INCLUDE", "i"}, {"Path", "OVERRIDE" + kScanSep + "vsbin"}, {"NX_VCVARS", p.vcvars()}, {"NX_LLVM", p.bin()},
        {"NX_LLVM_BIN", p.bin()}}},
#else
      {"the listing spells Path: PATH is the override and the separator, appended",
       {{"Path", "vsbin"}, {"INCLUDE", "i"}}, [](BuildToolsScan&) {},
       {{"INCLUDE", "i"}, {"PATH", "OVERRIDE" + kScanSep}, {"NX_VCVARS", p.vcvars()}, {"NX_LLVM", p.bin()},
        {"NX_LLVM_BIN", p.bin()}}},
#endif
      {"no vs: no NX_VCVARS; a bare clang-cl name has no folder",
       {}, [](BuildToolsScan& s) { s.vs.reset(), s.llvm->clang_cl = "clang-cl"; },
       {{"PATH", "OVERRIDE" + kScanSep}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BuildToolsScan scan = p.scan();
    c.change_scan(scan);
    const auto got = toolchain_from(scan, p.msvc(c.listing), "OVERRIDE");
    ASSERT_TRUE(got) << got.error().text();
    // Compares the full list, so the order of the pairs is part of what is checked.
    EXPECT_EQ(got->env, c.env);
  }
  // An extra pair whose name the list already holds is dropped.
  MsvcEnv given = p.msvc({});
  // Sets `pairs` directly, going round msvc_env_pairs, to put an NX_ name in the list before
  // toolchain_from adds its own.
  given.pairs = {{"NX_LLVM", "mine"}};
  const auto got = toolchain_from(p.scan(), given, "O");
  ASSERT_TRUE(got);
  // The given NX_LLVM keeps both its value and its first place. PATH was not in the list, so it is
  // appended as the override and a separator, and the other NX_ names follow.
  EXPECT_EQ(got->env, (Pairs{{"NX_LLVM", "mine"}, {"PATH", "O" + kScanSep}, {"NX_VCVARS", p.vcvars()},
                             {"NX_LLVM_BIN", p.bin()}}));
}

}  // namespace

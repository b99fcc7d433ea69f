/*
 * Checks that build_tools_problems turns a scan into the exact messages a user reads, in a fixed
 * order, and tries the toolset helpers on real folders. The builders at the top hold the expected
 * texts whole, with only versions and paths filled in, so a change of wording fails here. Each
 * problem case starts from a copy of one complete scan, changes it and compares the whole list of
 * messages. The folders and files live in temporary directories.
 */
#include "tarnwick/toolchain/build_tools.h"

#include <gtest/gtest.h>

#include "qv-platform/program_names.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
using qv::test::TempDir;
using qv::test::write_file;
namespace fs = std::filesystem;

// Ends the messages for an install that is too old, for no install and for a toolset without
// `bit`. The message for a missing toolset points to the Installer instead, because that install
// is already there.
const std::string kW =
    "winget install --id Microsoft.VisualStudio.2022.BuildTools --exact --override \"--add "
    "Microsoft.VisualStudio.Workload.VCTools --includeRecommended\" --accept-package-agreements "
    "--accept-source-agreements";

// Expected when installs were found but none was chosen as `vs`; the missing toolset is then not
// reported as well.
std::string msg_a(const std::string& version, const std::string& folder) {
  return "Visual Studio " + version + " at " + folder +
         " is too old. The engine's C++ needs 2022 (17) or newer for `<bit>`, and this is what the `'bit' file not "
         "found` build failure means.\n\nInstall the current tools with:\n" + kW;
}
const std::string kMsgB =
    "no Visual Studio C++ tools were found. `vswhere.exe` reports no install with the x64 C++ workload "
    "(Microsoft.VisualStudio.Component.VC.Tools.x86.x64).\n\nInstall Visual Studio 2022 Build Tools with "
    "\"Desktop development with C++\":\n" + kW;
std::string msg_c(const std::string& folder) {
  return "Visual Studio at " + folder +
         " has no MSVC toolset (`VC\\Tools\\MSVC` is empty). The install is there but the C++ workload with its "
         "headers and libraries is not: open Visual Studio Installer, modify that install, and add \"Desktop "
         "development with C++\".";
}
// `include` is the toolset's include folder, not the toolset folder itself.
std::string msg_d(const std::string& name, const std::string& include) {
  return "the MSVC toolset " + name + " has no `bit` header (" + include +
         "), so its C++ standard library is older than 2022 or its libraries did not install. Update the C++ "
         "workload in Visual Studio Installer, or install the current tools with:\n" + kW;
}
const std::string kMsgE =
    "clang-cl was not found. Looked in `NX_LLVM`, `NX_TOOLCHAIN\\llvm\\bin`, `C:\\Program Files\\LLVM\\bin` and "
    "PATH. Install LLVM 23 or newer with `winget install LLVM.LLVM`";
std::string msg_f(const std::string& clang) {
  return "`lld-link.exe` is missing beside " + clang +
         ". CMake uses it as clang-cl's linker, and without it every link step fails with \"linker command "
         "failed\". Reinstall LLVM so its `bin` folder is complete";
}
// An empty version is pasted in as it stands, which leaves two blanks between "clang-cl" and "is
// older".
std::string msg_g(const std::string& version, const std::string& clang) {
  return "clang-cl " + version + " is older than 23: the engine's lifted code is generated for that codegen. It "
         "was found at " + clang + ". Install the current one with `winget upgrade LLVM.LLVM`";
}
std::string msg_h(const std::string& version) {
  return "CMake " + version +
         " is too old: the engine's projects ask for 3.25, and an older one reports only \"CMake Generate step "
         "failed\". Update it with `winget upgrade Kitware.CMake`";
}
const std::string kMsgI = "CMake was not found on PATH. Install it with `winget install Kitware.CMake`";
const std::string kMsgJ = "Ninja was not found on PATH. Install it with `winget install Ninja-build.Ninja`";

std::string text(const fs::path& p) { return p.string(); }

TEST(BuildToolsProblems, EachMessageByteForByteInCheckOrder) {
  TempDir dir;
  // A toolset with its `bit` header, one without, and a clang-cl with and without lld-link beside it.
  const fs::path good_toolset = dir / "vs" / "VC" / "Tools" / "MSVC" / "14.44.35207";
  const fs::path old_toolset = dir / "vs" / "VC" / "Tools" / "MSVC" / "14.16.27023";
  write_file(good_toolset / "include" / "bit", "");
  // The include folder exists here, so the missing `bit` file is the only thing wrong with this
  // toolset.
  fs::create_directories(old_toolset / "include");
  const fs::path clang = dir / "llvm" / qv::platform::program_file_name("clang-cl");
  const fs::path lone_clang = dir / "lone" / qv::platform::program_file_name("clang-cl");
  // The programs are empty files, so the versions in the messages can come only from the scan
  // record below.
  write_file(clang, "");
  write_file(dir / "llvm" / qv::platform::program_file_name("lld-link"), "");
  write_file(lone_clang, "");

  const VsInstall vs2022{dir / "vs", "17.14.36301.6", 17};
  const VsInstall vs2019{dir / "vs2019", "16.11.5", 16};
  // The starting point has no problem of its own; otherwise its message would turn up in the cases
  // that expect none.
  BuildToolsScan complete;
  complete.installs = {vs2022};
  complete.vs = vs2022;
  complete.toolset = MsvcToolset{"14.44.35207", good_toolset};
  complete.llvm = LlvmInfo{clang, "23.1.5", 23};
  complete.cmake = "3.29.2";
  complete.ninja = "1.11.1";

  // `change` edits a copy of the complete scan, and `problems` is the full list expected
  // afterwards, in order.
  struct Case {
    const char* what;
    std::function<void(BuildToolsScan&)> change;
    std::vector<std::string> problems;
  };
  // CMake is compared number by number against 3.25: 3.24.2 fails on the minor number and 2.99 on
  // the major, while 4.0.1 passes. A bare `3` or `3.x` cannot be judged and gives no problem. For
  // clang-cl the version comes before the linker: lone_clang with major 0 gives only the version
  // message, although lld-link is missing there too.
  const std::vector<Case> cases = {
      {"everything present and current", [](BuildToolsScan&) {}, {}},
      {"only a 2019 install", [&](BuildToolsScan& s) { s.installs = {vs2019}, s.vs.reset(), s.toolset.reset(); },
       {msg_a("16.11.5", text(dir / "vs2019"))}},
      {"no installs at all", [](BuildToolsScan& s) { s.installs.clear(), s.vs.reset(), s.toolset.reset(); },
       {kMsgB}},
      {"no toolset", [](BuildToolsScan& s) { s.toolset.reset(); }, {msg_c(text(dir / "vs"))}},
      {"a toolset without `bit`", [&](BuildToolsScan& s) { s.toolset = MsvcToolset{"14.16.27023", old_toolset}; },
       {msg_d("14.16.27023", text(old_toolset / "include"))}},
      {"no clang-cl", [](BuildToolsScan& s) { s.llvm.reset(); }, {kMsgE}},
      {"clang-cl 23 without lld-link", [&](BuildToolsScan& s) { s.llvm = LlvmInfo{lone_clang, "23.0.0", 23}; },
       {msg_f(text(lone_clang))}},
      {"clang-cl 22.1.0", [](BuildToolsScan& s) { s.llvm->version = "22.1.0", s.llvm->major = 22; },
       {msg_g("22.1.0", text(clang))}},
      {"an unread clang-cl version: two blanks after clang-cl",
       [&](BuildToolsScan& s) { s.llvm = LlvmInfo{lone_clang, "", 0}; }, {msg_g("", text(lone_clang))}},
      {"CMake 3.24.2", [](BuildToolsScan& s) { s.cmake = "3.24.2"; }, {msg_h("3.24.2")}},
      {"CMake 2.99", [](BuildToolsScan& s) { s.cmake = "2.99"; }, {msg_h("2.99")}},
      {"CMake 3.25.0", [](BuildToolsScan& s) { s.cmake = "3.25.0"; }, {}},
      {"CMake 4.0.1", [](BuildToolsScan& s) { s.cmake = "4.0.1"; }, {}},
      {"CMake printing a bare 3", [](BuildToolsScan& s) { s.cmake = "3"; }, {}},
      {"CMake printing no version", [](BuildToolsScan& s) { s.cmake = "3.x"; }, {}},
      {"no CMake", [](BuildToolsScan& s) { s.cmake.reset(); }, {kMsgI}},
      {"no Ninja", [](BuildToolsScan& s) { s.ninja.reset(); }, {kMsgJ}},
      {"everything missing, in the order of the checks",
       [](BuildToolsScan& s) { s = BuildToolsScan{}; }, {kMsgB, kMsgE, kMsgI, kMsgJ}},
      {"one problem of each kind but the first",
       [&](BuildToolsScan& s) {
         // The text and the major number are separate fields, so both are set: the message quotes
         // 14.0.6, and 14 is below 23. `vs` stays in place, which is why the list begins with the
         // toolset.
         s.toolset = MsvcToolset{"14.16.27023", old_toolset}, s.llvm->major = 14, s.llvm->version = "14.0.6";
         s.cmake = "3.20", s.ninja.reset();
       },
       {msg_d("14.16.27023", text(old_toolset / "include")), msg_g("14.0.6", text(clang)), msg_h("3.20"), kMsgJ}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new copy for each case keeps one case's changes out of the next.
    BuildToolsScan scan = complete;
    c.change(scan);
    // Comparing whole lists also catches an extra message or a changed order.
    EXPECT_EQ(build_tools_problems(scan), c.problems);
  }
}

TEST(BuildToolsProblems, BitHeaderMustBeAFile) {
  TempDir dir;
  // The temporary folder is still empty, so not even `include` exists.
  EXPECT_FALSE(toolset_has_bit_header(dir.path()));
  fs::create_directories(dir / "include" / "bit");
  EXPECT_FALSE(toolset_has_bit_header(dir.path()));  // a folder named bit is no header
  // The folder has to go first, because a file cannot be created under a name that a folder holds.
  fs::remove(dir / "include" / "bit");
  write_file(dir / "include" / "bit", "");
  EXPECT_TRUE(toolset_has_bit_header(dir.path()));
}

TEST(BuildToolsProblems, NewestToolsetByNumbersThenName) {
  struct Case {
    std::vector<std::string> folders;
    std::optional<std::string> newest;
  };
  // In the second case 9 is less than 10, although "14.9.1" sorts after "14.10.1" as text. Names
  // that are not purely numbers and dots are passed over, so 14.30.1 wins against
  // 14.44.35207-preview.
  const std::vector<Case> cases = {
      {{"14.29.30133", "14.44.35207"}, "14.44.35207"},
      {{"14.9.1", "14.10.1"}, "14.10.1"},         // numbers, not text
      {{"14.44.0", "14.44.00"}, "14.44.00"},      // equal numbers: the greater name
      {{"latest"}, std::nullopt},
      {{"14.44.35207-preview", "14.30.1"}, "14.30.1"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path msvc = dir / "VC" / "Tools" / "MSVC";
    fs::create_directories(msvc);
    for (const auto& f : c.folders) fs::create_directories(msvc / f);
    // By number this would beat the folders in each case, so it would be returned if files
    // counted. With an empty list it also shows that a lone file gives no toolset.
    write_file(msvc / "14.99.1", "a file, not a toolset");
    const auto found = newest_msvc_toolset(dir.path());
    // Ends the test on a mismatch, so `*c.newest` below is read only when it holds a value.
    ASSERT_EQ(found.has_value(), c.newest.has_value()) << ::testing::PrintToString(c.folders);
    if (found) {
      EXPECT_EQ(*found, (MsvcToolset{*c.newest, msvc / *c.newest}));
    }
  }
  // A missing install folder gives no toolset instead of an exception.
  EXPECT_EQ(newest_msvc_toolset(fs::path("/no/such/install")), std::nullopt);
}

}  // namespace

/*
 * Fixes the exact wording and content of what the toolchain probe shows and compiles. The failure
 * message is checked through a table of tool outputs, the probe program by its size and its two
 * ends, and the summary and fingerprint with a full and an empty ToolchainInfo. No compiler is
 * run: outputs are literal strings, and the tools are empty files in a temporary folder.
 */
#include "tarnwick/toolchain/probe.h"

#include <gtest/gtest.h>

#include "qv-platform/program_names.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;
using qv::test::TempDir;
using qv::test::write_file;

// Spells out the whole expected message, so the table rows supply only the parts that vary. The
// wording is repeated here on purpose of comparison: changing the product's text means changing
// this copy too.
std::string failure(const std::string& step, const std::string& tool, const std::string& excerpt,
                    const std::string& include) {
  return "the toolchain cannot build the smallest test file: " + step + " with " + tool + " failed.\n" + excerpt +
         "\n\n`INCLUDE` is " + include +
         ". That folder list comes from `vcvars64.bat`; if it points at an install without the C++ workload, or at "
         "an older toolset than the one validated, add \"Desktop development with C++\" in Visual Studio Installer "
         "and build again.";
}

TEST(ProbeFailureText, ExcerptAndInclude) {
  // INCLUDE appears twice, and the expected text holds only the first value, so the first match
  // wins.
  const qv::platform::EnvPairs with_include = {{"LIB", "L"}, {"INCLUDE", "C:\\VS\\include;C:\\Kits\\um"},
                                               {"INCLUDE", "second"}};
  struct Case {
    const char* what;
    std::string out, err;
    qv::platform::EnvPairs env;
    std::string excerpt, include;
  };
  // The excerpt is the first line that contains "error" in either case or "cannot open", with
  // standard output searched before standard error. In the linker row the banner is skipped and
  // the LINK line is taken, not the later "more". Without such a line the last one is used, and
  // surrounding blanks and the carriage return are trimmed.
  const std::vector<Case> cases = {
      {"the fatal error on the first line, trimmed",
       "  toolchain_probe.cpp(1,10): fatal error: 'bit' file not found  \r\n#include <bit>\n", "", with_include,
       "toolchain_probe.cpp(1,10): fatal error: 'bit' file not found", "C:\\VS\\include;C:\\Kits\\um"},
      {"cannot open, with no line that says error", "",
       "Microsoft (R) Incremental Linker\nLINK : fatal: cannot open input file 'kernel32.lib'\nmore\n", {},
       "LINK : fatal: cannot open input file 'kernel32.lib'", "(none)"},
      {"ERROR in capitals counts", "note\nLD: ERROR x\n", "", {}, "LD: ERROR x", "(none)"},
      {"standard output comes before standard error", "out error\n", "err error\n", {}, "out error", "(none)"},
      {"no line qualifies: the last line, trimmed", "first\n  last one  \n", "", {}, "last one", "(none)"},
      {"no output at all: an empty excerpt line", "", "", {}, "", "(none)"},
      {"INCLUDE is matched exactly", "x\n", "", {{"Include", "lower"}}, "x", "(none)"},
  };
  const fs::path tool = fs::path("C:\\LLVM\\bin\\clang-cl.exe");
  for (const auto& c : cases)
    EXPECT_EQ(probe_failure_text("compile", tool, c.out, c.err, c.env),
              failure("compile", tool.string(), c.excerpt, c.include))
        << c.what;
  EXPECT_EQ(probe_failure_text("link", "lld-link", "", "", {}), failure("link", "lld-link", "", "(none)"));
  EXPECT_EQ(running_error("C:\\x\\clang-cl.exe", "file not found"), "running C:\\x\\clang-cl.exe: file not found");
}

TEST(ProbeSource, TheExactProgram) {
  // Any edit to the probe program that changes its length has to update this number.
  EXPECT_EQ(kProbeSource.size(), 336u);
  EXPECT_TRUE(kProbeSource.starts_with("#include <bit>\n#include <cstdint>\n"));
  EXPECT_TRUE(kProbeSource.ends_with("GetCurrentProcessId() * 0);\n}\n"));
  EXPECT_EQ(kProbeSource.find('\r'), std::string_view::npos);
}

TEST(ToolchainTexts, SummaryAndFingerprint) {
  TempDir dir;
  const fs::path clang = dir / qv::platform::program_file_name("clang-cl");
  // The file is empty, so the version 23.1.5 in the texts below can come only from the scan values
  // and not from running the tool.
  write_file(clang, "");
  ToolchainInfo full;
  full.scan.vs = VsInstall{"C:\\VS", "17.14.36301.6", 17};
  full.scan.toolset = MsvcToolset{"14.44.35207", "C:\\VS\\VC\\Tools\\MSVC\\14.44.35207"};
  full.scan.sdk = WindowsSdk{"10.0.22621.0", "i", "l"};
  full.scan.llvm = LlvmInfo{clang, "23.1.5", 23};
  full.scan.cmake = "3.29.2";
  full.scan.ninja = "1.11.1";
  full.clang_cl = clang;

  EXPECT_EQ(toolchain_summary(full), "Visual Studio 17.14.36301.6 at C:\\VS; MSVC toolset 14.44.35207; Windows SDK "
                                     "10.0.22621.0; clang-cl 23.1.5 (" + clang.string() +
                                         "); lld-link missing; CMake 3.29.2; Ninja 1.11.1");
  // The fingerprint joins five values: the install path, toolset version, SDK version, clang-cl
  // path and clang-cl version. CMake, Ninja and the Visual Studio version are not part of it.
  EXPECT_EQ(toolchain_fingerprint(full), "C:\\VS|14.44.35207|10.0.22621.0|" + clang.string() + "|23.1.5");

  // Only the disk changes here, and the summary turns from "missing" to "present". It therefore
  // looks for lld-link beside clang-cl at the time of the call.
  write_file(dir / qv::platform::program_file_name("lld-link"), "");
  ToolchainInfo no_cmake = full;
  no_cmake.scan.cmake.reset();
  no_cmake.scan.ninja.reset();
  EXPECT_TRUE(toolchain_summary(no_cmake).ends_with("; lld-link present; CMake missing; Ninja missing"));

  // With nothing found the five fingerprint fields are empty, which leaves just the four
  // separators.
  const ToolchainInfo none;
  EXPECT_EQ(toolchain_summary(none), "no Visual Studio C++ tools; MSVC toolset none; Windows SDK none; clang-cl no "
                                     "clang-cl; lld-link missing; CMake missing; Ninja missing");
  EXPECT_EQ(toolchain_fingerprint(none), "||||");
}

}  // namespace

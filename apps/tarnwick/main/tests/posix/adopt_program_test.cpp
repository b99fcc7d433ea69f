// --adopt-upscalers run as the program: its report, its error, its exit codes.

#include <gtest/gtest.h>

#include "apps/tarnwick/shell/tests/posix/program.h"

namespace {

using tarnwick::test::LauncherCopy;
namespace fs = std::filesystem;

// Runs the program three times on one launcher copy: a first adoption, a repeat that finds nothing
// new, and a run without a data folder.
TEST(AdoptUpscalersProgram, ReportsAndExitCodes) {
  LauncherCopy copy;
  const fs::path home = copy.root() / "home";
  qv::test::write_file(home / "Downloads" / "XeSS SDK" / "bin" / "libxess.dll", "xess");
  fs::create_directories(copy.appdata() / "Tarnwick");  // not a first start: it stays per-user
  const fs::path dest = copy.appdata() / "Tarnwick" / "play" / "upscalers";

  // HOME leads the search to the planted Downloads folder.
  auto r = copy.run("--adopt-upscalers", fmt::format("HOME='{}' XDG_CONFIG_HOME=", home.string()));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, fmt::format("1 upscaler file(s) copied from {} into {}; found: XeSS; missing: AMD's FidelityFX "
                               "DLLs, NVIDIA's Streamline DLLs\n",
                               (home / "Downloads" / "XeSS SDK" / "bin").string(), dest.string()));
  EXPECT_EQ(r.err, "");
  // The copy lands in a folder named after the upscaler, not under the SDK's own bin path.
  EXPECT_EQ(qv::test::read_file_text(dest / "xess" / "libxess.dll"), "xess");

  // Again: nothing new, still success.
  r = copy.run("--adopt-upscalers", fmt::format("HOME='{}' XDG_CONFIG_HOME=", home.string()));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "No new upscaler files were found; found: XeSS; missing: AMD's FidelityFX DLLs, NVIDIA's "
                   "Streamline DLLs\n");

  // Nothing names a data folder.
  r = copy.run("--adopt-upscalers", "APPDATA= XDG_CONFIG_HOME= HOME=");
  // The variables are set but empty here, and an empty APPDATA is reported as not set.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "adopt-upscalers: APPDATA is not set\n");
  // main applies the first-start portable default before it looks at the switches, so this checks
  // that a run without a data folder did not leave the marker behind.
  EXPECT_FALSE(fs::exists(copy.launcher() / "portable.txt"));
}

}  // namespace

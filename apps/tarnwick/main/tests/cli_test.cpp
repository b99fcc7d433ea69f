/*
 * Drives the launcher's switches and the window-size parser inside the test process and compares
 * the exit codes and the text they give. The run helper puts a program name in front of the
 * arguments, hands run_switches two temporary files as its streams and reads them back once it
 * returns. Tests that depend on folders or the environment build a LauncherEnv first and then look
 * for what the switch left on disk, such as portable.txt or copied presets. Several tests add a
 * second switch behind the first to show that it has no effect.
 */
#include <cstdio>

#include <gtest/gtest.h>

#include "qv-core/digest.h"
#include "qv-platform/environment.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/toolchain/carried_tools.h"
#include "tarnwick/toolchain/deps.h"
#include "tarnwick/main/cli.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using tarnwick::test::LauncherEnv;
namespace fs = std::filesystem;

// What a switch run printed and the code it gave.
struct Run {
  std::optional<int> code;
  std::string out, err;
};

// Takes over the stream: goes back to its start, reads blocks of up to 4096 bytes until fread
// gives 0, then closes it, so the caller must not use f again. Closing a file made by tmpfile also
// deletes it.
std::string slurp(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Takes the arguments by value so that the program's path can go in at index 0, where run_switches
// expects it. Two separate files let a test require that one stream stayed empty.
Run run(std::vector<std::string> args) {
  args.insert(args.begin(), "tarnwick.exe");
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  Run r;
  r.code = run_switches(args, out, err);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// Windows fetches and finds no engine folder; elsewhere nothing is fetched at all.
constexpr std::string_view kFetchToolsRefusal =
    kToolsAreCarried ? "fetching the toolchain: the engine folder engine/ravk-recomp was not found\n"
                     : "fetching the toolchain: the carried tools are Windows programs, so none is fetched here; "
                       "install clang, cmake, ninja and python3 with the system's package manager\n";

// The place in the switch table decides, not the place on the command line: --build-engine
// followed by --import-save gives the --import-save error and code 1. An empty code means that no
// switch ended the process, which is different from code 0.
TEST(Switches, FirstInTableOrderWinsAndUnlandedOnesSaySo) {
  LauncherEnv env;
  struct Case {
    std::vector<std::string> args;
    std::optional<int> code;
    std::string err;
  };
  const Case cases[] = {
      {{}, std::nullopt, ""},
      {{"--tour", "--page", "saves"}, std::nullopt, ""},  // window switches are read later
      {{"--size", "800x600"}, std::nullopt, ""},
      {{"--print-requirements", "--portable"}, 0, ""},  // the table goes to standard output
      {{"--PORTABLE"}, std::nullopt, ""},  // whole argument, case-sensitive
      {{"--portable=on"}, std::nullopt, ""},
      {{"--import-save"}, 1, "import-save: name the save folder to import\n"},
      {{"--page", "audio", "--screenshot"}, 2, "screenshot: name the PNG file to write\n"},
      {{"--screenshot", "shot.png"}, std::nullopt, ""},  // a window switch, read later
      {{"--fetch-tools"}, 1, std::string(kFetchToolsRefusal)},
      // Where the game cannot be built the window would only refuse it; on Windows it is a window switch.
      {{"--build-engine"}, kBuildsGameHere ? std::nullopt : std::optional(1),
       kBuildsGameHere ? "" : "build-engine: The game is built on Windows; this system checks, decodes and boot-tests it\n"},
      {{"--build-engine", "--import-save"}, 1, "import-save: name the save folder to import\n"},  // the table's first
      // Beside the boot test the refusal is said and the window opens for the boot test.
      {{"--build-engine", "--boot-test"}, std::nullopt,
       kBuildsGameHere ? "" : "build-engine: The game is built on Windows; this system checks, decodes and boot-tests it\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, c.code) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(env.launcher() / "portable.txt"));  // --portable lost to a switch above it

  // --unpack-romfs with no source reads the empty name and says why it failed.
  auto r = run({"--unpack-romfs"});
  EXPECT_EQ(r.code, 1);
  // The empty name leaves nothing between "reading " and the colon. Only the start is compared, as
  // the reason for the failure follows it.
  EXPECT_TRUE(r.err.starts_with("unpack-romfs: reading : ")) << r.err;
  EXPECT_FALSE(fs::exists(env.root() / "romfs-unpacked"));
}

TEST(Switches, AdoptUpscalersReportsOrFails) {
  LauncherEnv env;
  auto r = run({"--adopt-upscalers"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "No new upscaler files were found; still missing: AMD's FidelityFX DLLs, NVIDIA's Streamline DLLs\n");
  EXPECT_EQ(r.err, "");
  env.set_appdata(std::nullopt);  // and HOME is unset: no data folder
  // The error holds the adoption's line alone: a switch that fails still ends the run, so
  // --import-save does not get to complain about its missing folder.
  r = run({"--adopt-upscalers", "--import-save"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "adopt-upscalers: APPDATA is not set\n");
}

TEST(Switches, ApplyPresetOnTheStandInEngine) {
  LauncherEnv env;
  auto r = run({"--apply-preset", "Vivid"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "the engine folder engine/ravk-recomp was not found\n");

  const fs::path engine =
      tarnwick::test::make_stand_in_engine(env.root() / "engine", {.built = true, .reshade = true});
  // Set after the first run, which needs to find no engine folder, and before the runs that load a
  // preset.
  qv::platform::set_env_text("QV_ENGINE", engine.string());
  const fs::path game = built_game_exe_path(engine).parent_path();
  // Starts without a PresetPath line, so the one looked for below must come from the switch.
  qv::test::write_file(game / "ReShade.ini", "[INPUT]\n");

  r = run({"--apply-preset"});  // as the last argument: the empty name
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, " is not one of the shipped presets\n");

  r = run({"--apply-preset", "Vivid", "--portable"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Vivid is loaded: 3 shaders beside the game, F3 and F4 step through the presets\n");
  EXPECT_EQ(r.err, "");
  for (const auto& f : tarnwick::test::kShippedReshadeFiles) {
    // Files of the Shaders folder go into reshade-shaders/Shaders beside the game; the others go
    // directly next to the executable.
    const fs::path copy = f.folder == "Shaders" ? game / "reshade-shaders" / "Shaders" / f.name : game / f.name;
    // The two fallback texts differ on purpose: if both files were unreadable, equal fallbacks
    // would let the comparison pass.
    EXPECT_EQ(qv::file_sha256_hex(copy).value_or("missing"),
              qv::file_sha256_hex(engine / "reshade" / f.folder / f.name).value_or("?"))
        << f.name;
  }
  EXPECT_NE(qv::test::read_file_text(game / "ReShade.ini").find("PresetPath=.\\Vivid.ini\r\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(env.launcher() / "portable.txt"));
}

TEST(Switches, PortableOnAndOff) {
  LauncherEnv env;
  // Planted before portable mode is switched on, so that there is a save to copy and the "saves
  // copied to" line appears.
  qv::test::write_file(env.per_user() / "save" / "a", "1");
  struct Case {
    std::vector<std::string> args;
    bool marker;
  };
  auto on = run({"--portable"});
  EXPECT_EQ(on.code, 0);
  EXPECT_EQ(on.out, fmt::format("portable mode is on: {} (restart to use it)\nsaves copied to {}\n",
                                (env.launcher() / "data").string(), (env.launcher() / "data" / "save").string()));
  // The cases run in this order on one folder tree, and each one flips the marker the step before
  // left: on, off, on, off, on. A switch that did nothing would therefore fail. "off" and "0" turn
  // the mode off, while "OFF" and "false" turn it on.
  const Case cases[] = {{{"--portable", "off"}, false}, {{"--portable", "OFF"}, true}, {{"--portable", "0"}, false},
                        {{"--portable", "false"}, true}};
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 0) << c.args[1];
    EXPECT_EQ(fs::exists(env.launcher() / "portable.txt"), c.marker) << c.args[1];
  }
  auto off = run({"--portable", "off"});
  EXPECT_EQ(off.out, "portable mode is off; the data folder is left in place\n");
}

TEST(Switches, FetchToolsPrintsEachMessageOnce) {
  LauncherEnv env;
  if (!kToolsAreCarried) GTEST_SKIP() << "the carried tools are fetched by the Windows build only";
  // Replaces the real download with four progress calls. The second repeats the message "a", so
  // its 55% is not printed; 0.10 becomes " 10%", padded to the width of "100%".
  set_tool_downloader([](const ToolProgress& p) -> qv::Result<void> {
    p(0.10f, "a");
    p(0.55f, "a");
    p(0.99f, "b");
    p(1.0f, "c");
    return {};
  });
  auto r = run({"--fetch-tools"});
  set_tool_downloader({});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, " 10% a\n 99% b\n100% c\nevery piece is carried in \n");
}

TEST(Switches, WindowSize) {
  struct Case {
    std::vector<std::string> args;
    float w, h;
  };
  // Each side is limited by itself: -5000x900 gives 1120x900, and 1e30 on both sides gives 16384.
  // Text that does not parse as two finite numbers around a lower-case x falls back to 1440x900 as
  // a whole, so 1920x does not keep its width.
  const Case cases[] = {
      {{}, 1440, 900},
      {{"--size", "800x600"}, 1120, 720},
      {{"--size", "1920x1080"}, 1920, 1080},
      {{"--size", " 1600.5 x 1000 "}, 1600.5f, 1000},
      {{"--size", "2e3x1.2e3"}, 2000, 1200},
      {{"--size", "1920X1080"}, 1440, 900},
      {{"--size", "1920x"}, 1440, 900},
      {{"--size", "1920"}, 1440, 900},
      {{"--size"}, 1440, 900},
      {{"--size", "2000x1200", "--size", "1200x800"}, 2000, 1200},
      {{"--size", "infx900"}, 1440, 900},
      {{"--size", "nanxnan"}, 1440, 900},
      {{"--size", "0x10x0x20"}, 1440, 900},  // hexadecimal is no number here
      {{"--size", "1e30x1e30"}, kMaxWindowSide, kMaxWindowSide},
      {{"--size", "-5000x900"}, 1120, 900},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "tarnwick.exe");
    const auto s = window_size_from_args(args);
    EXPECT_EQ(s.width, c.w) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(s.height, c.h) << fmt::format("{}", fmt::join(c.args, " "));
  }
}

}  // namespace

// The launcher window on the display (Xvfb in CI): its size, limits and
// frame as the window system sees them, the screenshot mode and the tour.
// One test, so that no two launcher windows share the display at once.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "apps/tarnwick/shell/tests/posix/program.h"
#include "qv-core/bytes.h"
#include "tarnwick/gui/image.h"
#include "tarnwick/widgets/palette.h"
#include "tests/support/command_output.h"

namespace {

using namespace tarnwick;
using tarnwick::test::LauncherCopy;
namespace fs = std::filesystem;

using qv::test::command_output;

// A portable copy with settings of its own, so that a write would show.
struct PortableCopy : LauncherCopy {
  static constexpr std::string_view kConfig = R"({"theme": "arcade", "interface_mode": "standard"})";
  PortableCopy() {
    fs::create_directories(launcher() / "data");
    std::ofstream(launcher() / "portable.txt");
    std::ofstream(config()) << kConfig;
  }
  fs::path config() const { return launcher() / "data" / "config.json"; }
};

Color pixel(const gui::Image& img, int x, int y) {
  const uint8_t* p = &img.rgba[(size_t(y) * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(ProgramWindow, OpensScreenshotsAndTours) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  PortableCopy copy;

  // --- the window: 1440 x 900 inside, at least 1120 x 720, no frame of the window system
  {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      chdir(copy.root().c_str());
      // The release check and the mod site aim at loopback, never the real hosts.
      setenv("QV_RELEASE_API", "https://127.0.0.1:9", 1);
      setenv("QV_MOD_SITE", "127.0.0.1:9", 1);
      execl(copy.exe().c_str(), "tarnwick", nullptr);
      _exit(127);
    }
    // The limits are set just after the window appears: wait for both.
    std::string info, hints;
    for (int i = 0; i < 300 && hints.find("minimum size") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      info = command_output("xwininfo -name Tarnwick 2>/dev/null");
      hints = command_output("xprop -name Tarnwick WM_NORMAL_HINTS _MOTIF_WM_HINTS 2>/dev/null");
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    EXPECT_NE(info.find("Width: 1440"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 900"), std::string::npos) << info;
    EXPECT_NE(hints.find("program specified minimum size: 1120 by 720"), std::string::npos) << hints;
    // Motif hints: flags 2 (decorations given), decorations 0 (none).
    EXPECT_TRUE(std::regex_search(hints, std::regex(R"(_MOTIF_WM_HINTS\S* = 0x2, 0x0,)"))) << hints;
  }

  // --- a page's picture; the settings stay as they were
  const fs::path shots = fs::path(QV_BINARY_DIR) / "screenshots" / "shell";
  fs::create_directories(shots);
  for (std::string page : {"overview", "game-setup", "appearance"}) {
    const fs::path file = shots / (page + ".png");
    fs::remove(file);
    auto r = copy.run(fmt::format("--page {} --screenshot '{}'", page, file.string()));
    EXPECT_EQ(r.code, 0) << page << ": " << r.err;
    auto bytes = qv::read_file(file);
    ASSERT_TRUE(bytes) << page;
    auto img = gui::decode_png(*bytes);
    ASSERT_TRUE(img) << page;
    EXPECT_EQ(img->width, 1440);
    EXPECT_EQ(img->height, 900);
    // The rail's margin shows the theme's background; the rail's card and the
    // title bar are on its raised colour.
    const Palette p = palette_for(Theme::Arcade);
    EXPECT_EQ(pixel(*img, 2, 860), p.background) << page;
    EXPECT_EQ(pixel(*img, 100, 860), p.raised) << page;
    EXPECT_EQ(pixel(*img, 700, 30), p.raised) << page;
    EXPECT_EQ(qv::test::read_file_text(copy.config()), PortableCopy::kConfig) << page;
  }
  auto bad = copy.run("--screenshot missing-folder/shot.png");
  EXPECT_EQ(bad.code, 1);
  EXPECT_TRUE(bad.err.starts_with("saving missing-folder/shot.png: ")) << bad.err;

  // --- the tour walks pages and themes for 29 s, closes, and saves nothing
  auto tour = copy.run("--tour");
  EXPECT_EQ(tour.code, 0) << tour.err;
  EXPECT_EQ(qv::test::read_file_text(copy.config()), PortableCopy::kConfig);
}

}  // namespace

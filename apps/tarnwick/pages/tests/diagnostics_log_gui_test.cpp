// The Diagnostics page over a seeded boot report and the Game Log over a log
// of three levels, drawn in a real window (Xvfb in CI): one picture each
// below the build folder (screenshots/diagnostics), and the pixels of each
// log line, read with ImageMagick at the line's access-tree rectangle, in its
// level's colour and in no other level's.

#include <algorithm>
#include <cmath>
#include <map>
#include <span>
#include <tuple>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "apps/tarnwick/pages/tests/picture_window.h"
#include "apps/tarnwick/pages/tests/page_host.h"
#include "tarnwick/gui/window.h"
#include "tarnwick/pages/log.h"
#include "tests/support/command_output.h"
#include "tests/support/launcher_env.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using gui::Role;
namespace fs = std::filesystem;

// Tall enough for the Runtime tab down to the guest threads, with the Frame
// times card at its full height (it keeps it while no frame is measured).
constexpr int kLogWidth = 1280, kLogHeight = 1240;

struct Rgb {
  int r, g, b;
};

// Every pixel of a rectangle of the picture, as ImageMagick's text output gives them.
std::vector<Rgb> pixels_in(const fs::path& png, const gui::AccessNode& n) {
  const int x = int(n.rect.left), y = int(n.rect.top);
  const int w = int(std::ceil(n.rect.right)) - x, h = int(std::ceil(n.rect.bottom)) - y;
  const std::string out = qv::test::command_output(
      fmt::format("convert '{}' -crop {}x{}+{}+{} -depth 8 txt:- 2>&1", png.string(), w, h, x, y));
  std::vector<Rgb> got;
  for (size_t at = out.find('\n'); at != std::string::npos && at + 1 < out.size(); at = out.find('\n', at + 1)) {
    Rgb c{};
    const size_t open = out.find('(', at);
    if (open == std::string::npos) break;
    if (std::sscanf(out.c_str() + open, "(%d,%d,%d", &c.r, &c.g, &c.b) == 3) got.push_back(c);
  }
  return got;
}

// How many of the pixels drawn over the background `bg` (a glyph's core or
// its smoothed edge, which blends the text colour into the background) are
// of each colour: the colour whose line from the background passes closest.
std::vector<size_t> colour_counts(const std::vector<Rgb>& pixels, Rgb bg, std::span<const Color> colours) {
  std::vector<size_t> counts(colours.size(), 0);
  for (const Rgb& px : pixels) {
    const double d[3] = {double(px.r - bg.r), double(px.g - bg.g), double(px.b - bg.b)};
    if (std::abs(d[0]) + std::abs(d[1]) + std::abs(d[2]) < 90) continue;  // background, or a faint edge
    size_t best = 0;
    double best_residual = 1e300;
    for (size_t i = 0; i < colours.size(); ++i) {
      const double c[3] = {double(colours[i].r - bg.r), double(colours[i].g - bg.g), double(colours[i].b - bg.b)};
      const double t = (d[0] * c[0] + d[1] * c[1] + d[2] * c[2]) / (c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
      double residual = 0;
      for (int k = 0; k < 3; ++k) residual += (d[k] - t * c[k]) * (d[k] - t * c[k]);
      if (residual < best_residual) best_residual = residual, best = i;
    }
    ++counts[best];
  }
  return counts;
}

// The colour most pixels of the rectangle have.
Rgb most_common(const std::vector<Rgb>& pixels) {
  std::map<std::tuple<int, int, int>, size_t> seen;
  for (const Rgb& px : pixels) ++seen[{px.r, px.g, px.b}];
  auto top = std::ranges::max_element(seen, {}, [](const auto& kv) { return kv.second; });
  return {std::get<0>(top->first), std::get<1>(top->first), std::get<2>(top->first)};
}

qv::boot::RunReport seeded_run_report() {
  qv::boot::RunReport run;
  run.phase = "main";
  run.phases = {"load", "link", "start", "main"};
  run.steps = 48'211'907;
  run.distinct_functions = 3'112;
  run.host_calls = 90'415;
  run.host_implemented = 412;
  run.threads = 3;
  run.switches = 1'204;
  run.thread_states = {"main: running at 0x7100012340", "audio: waiting on 0x78000010a0", "loader: ready"};
  run.host_log = {"fs: mounted rom:/", "hid: 1 controller", "vi: display opened at 1280x720"};
  run.import_calls = {{"_ZN2nn2fs8MountRomEPKcPvm", 1, 0x7100004000},
                      {"_ZN2nn2os11SleepThreadENS0_8TimeSpanE", 880, 0x7100004400},
                      {"nnMain", 1, 0x7100000000}};
  run.recent = {"call _ZN2nn2os11SleepThreadENS0_8TimeSpanE", "return 0", "svc WaitSynchronization"};
  run.hot = {{0x7100012340, 9'001, 1'204'211}, {0x7100020000, 420, 88'000}};
  return run;
}

TEST(DiagnosticsWindow, TheRunReportAndTheLogLevelsAsDrawn) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  ASSERT_EQ(std::system("command -v convert >/dev/null"), 0) << "ImageMagick's convert is needed";
  LauncherEnv env;
  const fs::path shots = fs::path(QV_BINARY_DIR) / "screenshots" / "diagnostics";
  fs::create_directories(shots);

  auto window = open_picture_window("Tarnwick diagnostics", kLogWidth, kLogHeight);
  ASSERT_TRUE(window) << window.error().text();
  gui::Window& win = **window;
  win.move_pointer(kLogWidth - 1, kLogHeight - 1);

  // The Diagnostics page: the boot report's cards, one node each, on screen.
  {
    LauncherApp app;
    app.page = Page::Diagnostics;
    app.boot_report = seeded_run_report();
    app.last_run_ms = 2'340;
    auto draw = [&] { draw_page_area(app); };
    for (int i = 0; i < 3; ++i) win.frame(draw);
    auto picture = win.capture_frame(draw);
    ASSERT_TRUE(picture) << picture.error().text();
    ASSERT_TRUE(gui::write_png(shots / "diagnostics-runtime.png", *picture));
    const auto& tree = win.context().tree();
    for (std::string_view heading : {"Stop", "Guest threads", "Host events", "Imports reached"}) {
      const gui::AccessNode* card = tree.find(Role::Card, heading);
      ASSERT_NE(card, nullptr) << heading;
    }
    // On screen: the stop's counters and the threads' badges.
    auto shows = [&](std::string_view text) {
      return std::ranges::any_of(tree.nodes(), [&](const gui::AccessNode& n) {
        return (n.name == text || n.value == text) && n.rect.bottom <= kLogHeight;
      });
    };
    for (std::string_view text : {"48,211,907", "3 / 1,204", "main: running at 0x7100012340", "running", "waiting"})
      EXPECT_TRUE(shows(text)) << text;
  }

  // The Game Log: one line of each level, each drawn in its level's colour only.
  {
    LauncherApp app;
    app.page = Page::GameLog;
    app.data_dir = env.per_user();
    const std::string plain = "[00:00:01] I renderer: swap chain 1280x720";
    const std::string warning = "[00:00:02] W audio: buffer underrun, 3 frames";
    const std::string error = "[00:00:03] E fs: rom:/Data/missing.bin was not found";
    qv::test::write_file(*log_view_path(app.data_dir, false), plain + "\n" + warning + "\n" + error + "\n");
    auto draw = [&] { draw_page_area(app); };
    for (int i = 0; i < 3; ++i) win.frame(draw);
    auto picture = win.capture_frame(draw);
    ASSERT_TRUE(picture) << picture.error().text();
    const fs::path file = shots / "game-log-levels.png";
    ASSERT_TRUE(gui::write_png(file, *picture));
    const Palette p = palette_for(app.config.theme);
    const Color colours[] = {tone_color(p, Tone::Plain), tone_color(p, Tone::Warning), tone_color(p, Tone::Error)};
    const std::string* texts[] = {&plain, &warning, &error};
    for (size_t level = 0; level < 3; ++level) {
      const gui::AccessNode* n = win.context().tree().find(Role::Label, *texts[level]);
      ASSERT_NE(n, nullptr) << *texts[level];
      const std::vector<Rgb> pixels = pixels_in(file, *n);
      ASSERT_FALSE(pixels.empty()) << *texts[level];
      const std::vector<size_t> counts = colour_counts(pixels, most_common(pixels), colours);
      EXPECT_GE(counts[level], 100u) << *texts[level];
      for (size_t other = 0; other < 3; ++other) {
        if (other == level) continue;
        EXPECT_LE(counts[other] * 50, counts[level]) << *texts[level] << " in colour " << other;
      }
    }
  }
}

}  // namespace

// The Game Setup, Recompilation and Troubleshooter cards in a real window
// (under Xvfb in CI), populated and with tasks running: one picture per page
// and theme, 1440 x 900, and the key pixels read back from the file: every
// status dot in its tone's colour where the access tree puts it, and the
// step glyphs drawn as their shapes, not the font's fallback box.

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "apps/tarnwick/pages/tests/picture_window.h"
#include "qv-core/bytes.h"
#include "tarnwick/gui/window.h"
#include "tarnwick/pages/recompile.h"
#include "tarnwick/pages/setup.h"
#include "tarnwick/pages/troubleshoot.h"
#include "tarnwick/app/sections.h"
#include "tarnwick/app/services.h"
#include "tarnwick/shell/theme.h"

namespace {

using namespace tarnwick;
using tarnwick::test::begin_flat_page;
namespace fs = std::filesystem;
using gui::Role;

// Rounds x and y to the nearest whole pixel and indexes the rows of four-byte pixels from there.
// The point must round to a place inside the image. The fourth value is set to 255 whatever the
// file holds, so comparisons rest on red, green and blue.
Color pixel(const gui::Image& img, float x, float y) {
  const uint8_t* p = &img.rgba[(size_t(std::lround(y)) * img.width + size_t(std::lround(x))) * 4];
  return {p[0], p[1], p[2], 255};
}

// Sums the absolute differences of the three colour channels and leaves alpha out. For example
// (10, 20, 30) against (12, 18, 35) gives 2 + 2 + 5 = 9.
int gamedata_distance(Color a, Color b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); }

// Makes a task look as if it were running without starting any work: the slot gets its own shared
// state, cancel flag and progress counter, and fill writes the state before the slot joins the
// app. The returned handle points at the same state as the stored slot.
TaskStateHandle add_task(LauncherApp& app, TaskKind kind, const std::function<void(TaskState&)>& fill) {
  TaskSlot slot;
  slot.kind = kind;
  slot.state = std::make_shared<SharedTaskState>();
  slot.cancel = std::make_shared<std::atomic<bool>>(false);
  slot.progress = std::make_shared<std::atomic<uint64_t>>(0);
  fill(slot.state->state);
  app.tasks.push_back(slot);
  return slot.state;
}

void populate(LauncherApp& app) {
  GameDataReport& r = app.game_report;
  // One check per status, so the validation card has an Ok, an Info, a Warning and an Error row to
  // colour.
  r.checks = {{"Game file", "Tarnwick Tales.nsp, 3.0 GB", CheckStatus::Ok},
              {"Add-on content", "no packs found", CheckStatus::Info},
              {"RomFS", "an older dump than the tested one", CheckStatus::Warning},
              {"ExeFS", "main.npdm is missing", CheckStatus::Error}};
  r.romfs = "/games/tarnwick/romfs";
  r.exefs = "/games/tarnwick/exefs";
  r.title = GameTitle{"Tarnwick Tales", "1.2.0"};
  // Three different comparisons: two equal sizes, two that differ by 8, and one pair whose first
  // size is absent.
  r.segment_checks = {{1234567, 1234567, "text"}, {524288, 524280, "rodata"}, {std::nullopt, 4096, "data"}};
  qv::format::ExefsDir dir;
  // The first pair spells out its type because the list's element type is deduced from it; the
  // braces after it convert to that type.
  for (auto [file, codec] : {std::pair{"main", "rude"}, {"sdk", "lz4"}, {"subsdk0", "rude"}}) {
    qv::format::ExefsModule m;
    m.file_name = file;
    m.module_name = file;
    m.segment_codecs = {codec, "lz4", "none"};
    m.text_size = 3u << 20;
    dir.modules.push_back(m);
  }
  r.exefs_dir = dir;
  app.config.paths.game_root = "/games/tarnwick/Tarnwick Tales.nsp";
  app.config.system.language = "ja";
  // 536870912 of 3221225472 is one sixth, so this task stands at about 17 %.
  add_task(app, TaskKind::Detect, [](TaskState& s) {
    s.progress_done = 536870912;
    s.progress_total = 3221225472;
    s.current = "Unpacking the package";
  });
  add_task(app, TaskKind::Pipeline, [](TaskState& s) {
    // Given out by position to the first four steps. The rest keep the default state of a
    // TaskStep, which the glyph check at the end of the test relies on for its Pending glyph.
    const StepState states[] = {StepState::Done, StepState::Skipped, StepState::Failed, StepState::Active};
    for (std::string_view label : task_step_labels(TaskKind::Pipeline)) {
      TaskStep step;
      step.label = std::string(label);
      // A step is appended after it is filled, so the size of the list is the index of the step
      // being built. Steps 0 to 2 also get an elapsed time; step 3, the Active one, gets none.
      if (s.steps.size() < 4) step.state = states[s.steps.size()];
      if (s.steps.size() < 3) step.elapsed = std::chrono::milliseconds(1250);
      s.steps.push_back(step);
    }
    s.steps[0].detail = "3 modules";
  });
  for (int i = 0; i < 40; ++i) app.last_task_lines.push_back(fmt::format("Done: shard {} compiled", i));
  app.last_task_log = "/data/logs/pipeline.log";
  // The Recompilation page dereferences the stored report, so it has to be set before that page is
  // drawn.
  PipelineSummary run;
  run.verification = std::pair<size_t, size_t>{3998, 4000};
  qv::lift::LiftReport lift;
  lift.decode_coverage = 0.985;
  lift.lifted_functions = 4000;
  lift.blocks_lifted = 123456;
  lift.jump_tables = 87;
  run.lift_report = lift;
  run.c_folder = "/data/work/lifted";
  run.native_build = true;
  app.pipeline_report = run;
}

using PageDraw = std::function<void(LauncherApp&, const Palette&, WidgetServices&)>;
// The name does three jobs: it goes into the picture's file name, into the failure trace, and it
// selects the recompilation checks in the test. Renaming that page means changing those
// comparisons too.
struct PageShot {
  std::string_view name;
  PageDraw draw;
};

const PageShot kPages[] = {
    {"game-setup",
     [](LauncherApp& app, const Palette& p, WidgetServices& s) {
       page_header(p, "Game Setup", "Point the launcher at your own dump.");
       section_card(p, [&] { (void)setup_game_data_section("Game data", p, app, s); });
       section_card(p, [&] { validation_card("Validation", p, app.game_report.checks); });
       title_and_decode_row(p, app);
       section_card(p, [&] { executable_modules_card("Executable modules", p, app.game_report.exefs_dir); });
       section_card(p, [&] {
         profile_and_region_card("Profile and region", p, app.config.system.language, app.config.system.user_name);
       });
     }},
    {"recompilation",
     [](LauncherApp& app, const Palette& p, WidgetServices&) {
       page_header(p, "Recompilation", "Decode, lift, compile and verify.");
       section_card(p, [&] { recompile_pipeline_view("Pipeline", p, app, task_running(app, TaskKind::Pipeline)); });
       section_card(p, [&] { recompile_last_run_card("Last run", p, *app.pipeline_report); });
       section_card(p, [&] { recompile_log_card("Log", p, app.last_task_lines, app.last_task_log); });
     }},
    {"troubleshooter",
     [](LauncherApp& app, const Palette& p, WidgetServices&) {
       // Filled by hand, with a Warning for the game files and an Error for the tools, so those
       // tones do not come from what is installed on the machine. Fields not set here keep their
       // defaults.
       ReadinessInputs in;
       in.game_files_tone = Tone::Warning;
       in.game_files_detail = "The game files need attention.";
       in.tools_tone = Tone::Error;
       in.tools_detail = "Missing or too old: CMake. Open Requirements for the one-line installs.";
       in.game_built = true;
       in.build_detail = "A game build is ready in this folder.";
       in.logs_detail = "Newest log: pipeline.log";
       in.saves_detail = "Save folder: /data/save";
       page_header(p, "Troubleshooter", "What a working game needs.");
       section_card(p, [&] { setup_readiness_checklist("Start here", p, app, in); });
     }},
};

// Draws each page in each theme, writes the picture, then decodes that file again and compares its
// pixels with the rectangles in the access tree. One populated app serves all six pictures, so a
// page that changed it would affect those after it.
TEST(GameDataPagesWindow, PicturesOfThePagesWithTasksRunning) {
  gui::WindowOptions opts;
  opts.title = "Tarnwick game data pages";
  opts.vsync = false;
  auto window = gui::Window::open(opts, gui::standard_font_definitions());
  ASSERT_TRUE(window) << window.error().text();
  const fs::path dir = fs::path(QV_BINARY_DIR) / "screenshots" / "gamedata-pages";
  fs::create_directories(dir);
  (*window)->move_pointer(opts.width - 1, opts.height - 1);
  LauncherApp app;
  populate(app);
  for (Theme theme : {Theme::Velkin, Theme::Arcade}) {
    // The theme is set in three places that must agree: the app's config, the toolkit's style and
    // the palette, which also supplies the colours expected below.
    app.config.theme = theme;
    apply_theme(theme);
    const Palette p = palette_for(theme);
    for (const PageShot& page : kPages) {
      SCOPED_TRACE(fmt::format("{} {}", page.name, theme_key(theme)));
      // Used for the warm-up frames and for the capture alike. The End call closes the window that
      // begin_flat_page opened, so the two must stay paired.
      auto draw = [&] {
        begin_flat_page("##page", p, ImVec2(24, 16));
        ShellServices services(app);
        page.draw(app, p, services);
        ImGui::End();
      };
      // In an immediate-mode toolkit a size measured in one frame can take effect in the next, so
      // the layout gets three frames to settle before the capture.
      for (int i = 0; i < 3; ++i) (*window)->frame(draw);
      auto shot = (*window)->capture_frame(draw);
      ASSERT_TRUE(shot) << shot.error().text();
      const fs::path file = dir / fmt::format("{}-{}.png", page.name, theme_key(theme));
      ASSERT_TRUE(gui::write_png(file, *shot));
      auto bytes = qv::read_file(file);
      ASSERT_TRUE(bytes);
      auto img = gui::decode_png(*bytes);
      ASSERT_TRUE(img);
      ASSERT_EQ(img->width, 1440);
      ASSERT_EQ(img->height, 900);

      const auto& nodes = (*window)->context().tree().nodes();
      size_t dots = 0;
      for (const auto& n : nodes) {
        // Dots that reach below the 900-pixel picture are skipped, since they have no complete
        // image to read from.
        if (n.role != Role::Image || n.name != "Status dot" || n.rect.bottom > 900) continue;
        const Tone tones[] = {Tone::Plain, Tone::Info, Tone::Success, Tone::Warning, Tone::Error};
        const char* names[] = {"Plain", "Info", "Success", "Warning", "Error"};
        Tone tone = Tone::Plain;
        for (size_t i = 0; i < 5; ++i)
          if (n.value == names[i]) tone = tones[i];
        // Half a pixel is taken off because pixel indices name the pixel, not its edge. A dot from
        // 100 to 109 covers pixels 100 to 108: the middle is 104.5, less 0.5 is 104, the central
        // pixel.
        const Color at = pixel(*img, (n.rect.left + n.rect.right) / 2 - 0.5f, (n.rect.top + n.rect.bottom) / 2 - 0.5f);
        EXPECT_LE(gamedata_distance(at, tone_color(p, tone)), 24) << n.value << " dot at " << n.rect.left << "," << n.rect.top;
        ++dots;
      }
      // These are lower bounds, so a page may gain dots without breaking the test, while a page
      // that drew none cannot pass.
      EXPECT_GE(dots, page.name == "recompilation" ? 2u : 4u);
      if (page.name != "recompilation") continue;
      // A filled circle (Done) is solid at its centre; a ring (Pending) is not.
      std::vector<gui::AccessNode> glyphs;
      for (const auto& n : nodes)
        if (n.role == Role::Image && n.name == "Step glyph") glyphs.push_back(n);
      // An assertion rather than an expectation, because glyphs 0, 3 and 8 are indexed below. They
      // follow the pipeline's steps: 0 Done, 3 Active, 8 left in its default state.
      ASSERT_EQ(glyphs.size(), 9u);
      // Counts the pixels in the glyph's rectangle that are within 40 of the tone's colour; each
      // comparison adds 0 or 1.
      auto tone_pixels = [&](const gui::AccessNode& n, Tone tone) {
        int count = 0;
        for (float y = n.rect.top; y < n.rect.bottom; ++y)
          for (float x = n.rect.left; x < n.rect.right; ++x) count += gamedata_distance(pixel(*img, x, y), tone_color(p, tone)) < 40;
        return count;
      };
      EXPECT_GT(tone_pixels(glyphs[0], Tone::Success), 20) << "the Done glyph";
      EXPECT_GT(tone_pixels(glyphs[3], Tone::Info), 10) << "the Active glyph";
      // Tells a filled circle from a ring by area: 60 coloured pixels against 25 pass, since 60 is
      // more than 50, while 60 against 30 do not.
      EXPECT_GT(tone_pixels(glyphs[0], Tone::Success), 2 * tone_pixels(glyphs[8], Tone::Plain)) << "Done against Pending";
    }
  }
}

}  // namespace

// The About page headless: the credits ticker's motion, its pause under the
// pointer and its minimum width; the link tiles wrapping 8 points apart and
// opening only their https addresses; the Build card's facts.

#include <gtest/gtest.h>

#include <cmath>

#include "qv-core/version.h"
#include "apps/tarnwick/pages/tests/card_host.h"
#include "tarnwick/diagnostics/crash.h"
#include "tarnwick/pages/about.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using gui::Role;

// Draws single cards of the About page through CardHost and judges them by the access tree of the
// last frame, not by pixels. The ticker shows its scroll offset as the text value of the "Credits"
// image node, which offset() parses back to a number. Both helpers here dereference that node
// unchecked, so a frame with the ticker must come first. Pure functions such as ticker_offset are
// tested with numbers, while hover, wrapping and clicks go through real frames. Link clicks end in
// a recording xdg-open, whose arguments are then compared.
struct AboutHost : CardHost {
  explicit AboutHost(Body b) : CardHost(std::move(b)) {}
  float offset() const { return std::stof(node(Role::Image, "Credits")->value); }
  const gui::AccessNode& ticker() const { return *node(Role::Image, "Credits"); }
};

TEST(CreditsTicker, StepsWrapAndPause) {
  // The rows follow 18 points a second, with the step cut to 0.05 s: a step of 0.1 gives 0.05 * 18
  // = 0.9. The offset wraps at the line's width plus 48, so 1047.5 + 0.9 = 1048.4 comes back as
  // 0.4. A width of 0 counts as 1: 48.9 + 0.9 = 49.8, less 49, is 0.8.
  struct Case {
    float offset, step;
    bool hovered;
    float width, next;
  } cases[] = {
      {0, 0.1f, false, 1000, 0.9f},      // a slow frame moves 0.9 at most
      {5, 0.01f, false, 1000, 5.18f},    //
      {7.25f, 0.1f, true, 1000, 7.25f},  // hovered: exactly where it was
      {1047.5f, 0.05f, false, 1000, 0.4f},
      {3, 0.02f, false, 0, 3.36f},  // an empty line still cycles over 1 + 48
      {48.9f, 0.05f, false, 0, 0.8f},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(ticker_offset(c.offset, c.step, c.hovered, c.width), c.next, 1e-3) << c.offset << " " << c.step;
  // A long run with steps from 0 to 0.05 s shows that float rounding never lets the offset reach
  // the wrap point, 381 here, or fall below 0.
  float offset = 0;
  for (int i = 0; i < 100000; ++i) {
    offset = ticker_offset(offset, 0.05f * float(i % 7) / 6.0f, false, 333.0f);
    ASSERT_GE(offset, 0.0f);
    ASSERT_LT(offset, 333.0f + 48);
  }
}

TEST(CreditsTicker, HoverStopsItExactlyAndLeavingResumes) {
  AboutHost h([](LauncherApp&, const Palette& p, WidgetServices&) { credits_ticker(p); });
  // This point lies far below the ticker, so the pointer does not hover it while the motion is
  // measured.
  h.host->move_mouse(5, 1300);
  for (int i = 0; i < 5; ++i) h.frame();
  const float moving = h.offset();
  EXPECT_GT(moving, 0.0f);
  const auto& t = h.ticker();
  // The rect is read from the last drawn frame, before the next one is drawn; later checks look
  // the node up again.
  h.host->move_mouse((t.rect.left + t.rect.right) / 2, (t.rect.top + t.rect.bottom) / 2);
  h.frame();
  const float paused = h.offset();
  for (int i = 0; i < 10; ++i) h.frame();
  EXPECT_EQ(h.offset(), paused) << "not a fraction of a point further";
  EXPECT_EQ(h.ticker().hover, "Pause the credits");
  h.host->move_mouse(5, 1300);
  h.frame();
  h.frame();
  EXPECT_GT(h.offset(), paused);
  // Two frames have passed since the pointer left, each worth 0.9 points at most; the last term
  // allows for rounding.
  EXPECT_LT(h.offset(), paused + 2 * 0.9f + 1e-3f);
  EXPECT_EQ(h.ticker().rect.height(), kTickerHeight);

  h.host->resize(200, 600);
  h.frame();
  EXPECT_EQ(h.ticker().rect.width(), kTickerMinWidth) << "a narrow window still gives 240 points";
}

TEST(LinkTiles, WrapEightPointsApartAndOpenOnlyTheirAddress) {
  // This stays the first statement: on Windows it skips the test before a click could open the
  // system's real browser.
  QV_NEEDS_STAND_IN_TOOLS();
  AboutHost h([](LauncherApp&, const Palette& p, WidgetServices&) { links_card(p); });
  h.stand_in("xdg-open");
  h.frame();
  std::vector<gui::AccessRect> wide;
  for (const LinkTile& t : link_tiles(palette_for(Theme::Velkin))) wide.push_back(h.node(Role::Link, t.name)->rect);
  ASSERT_EQ(wide.size(), 5u);
  for (size_t i = 1; i < wide.size(); ++i) {
    EXPECT_EQ(wide[i].top, wide[0].top) << "one row when the card is wide";
    EXPECT_FLOAT_EQ(wide[i].left - wide[i - 1].right, kTileSpacing);
  }
  EXPECT_EQ(wide[0].width(), kTileWidth);
  EXPECT_EQ(wide[0].height(), kTileHeight);

  // The extra 60 points leave room for the window's padding and stay too few for a fourth tile.
  h.host->resize(3 * kTileWidth + 2 * kTileSpacing + 60, 900);  // three fit, not four
  h.frame();
  h.frame();
  std::vector<gui::AccessRect> narrow;
  for (const LinkTile& t : link_tiles(palette_for(Theme::Velkin))) narrow.push_back(h.node(Role::Link, t.name)->rect);
  EXPECT_EQ(narrow[1].top, narrow[0].top);
  EXPECT_EQ(narrow[2].top, narrow[0].top);
  // Tile 3 opens the second row, so its gap is measured downwards from tile 0 and its left edge
  // must match that tile's.
  EXPECT_FLOAT_EQ(narrow[3].top - narrow[0].bottom, kTileSpacing) << "the next row 8 below";
  EXPECT_EQ(narrow[3].left, narrow[0].left);
  EXPECT_FLOAT_EQ(narrow[4].left - narrow[3].right, kTileSpacing);

  // The window grows again so that the tile is on screen, since a click on a node outside it
  // fails.
  h.host->resize(1440, 1400);
  h.frame();
  const gui::AccessNode* github = h.node(Role::Link, "GitHub");
  EXPECT_EQ(github->hover, project_repository());
  h.click(Role::Link, "GitHub");
  // The opener runs detached, so its record is polled for up to about five seconds.
  const auto runs = h.wait_for_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  // The whole argument list is compared, so an extra option or a changed address fails too.
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"xdg-open", project_repository()}));
}

TEST(AboutCards, BuildFactsProjectAndCredits) {
  AboutHost h([](LauncherApp&, const Palette& p, WidgetServices&) {
    build_facts_card(p);
    project_card(p);
  });
  h.frame();
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"Version", "0.1.40"},        {"Revision", qv::build_id()},
      {"Target", kBuildTarget}, {"Profile", kBuildProfile},  // the build's own, as crash reports print them
      {"Runtime", "Tarnwick (in development)"}, {"Baseline", "ravk-recomp, for play today"},
      {"Mirrors", "GitHub, GitLab, Codeberg"}, {"Site", "tarnwick.dev"},
      {"Fallback", "velkindigital.github.io"},
  };
  for (const auto& [key, value] : rows) {
    const gui::AccessNode* n = h.node(Role::Row, key);
    ASSERT_NE(n, nullptr) << key;
    EXPECT_EQ(n->value, value) << key;
  }
  const auto credits = credit_rows();
  // The count is asserted before the fixed indexes below are used, the last of them being 12.
  ASSERT_EQ(credits.size(), 13u);
  EXPECT_EQ(credits[0].name, "Velkin");
  EXPECT_EQ(credits[12].name, "rude");
}

}  // namespace

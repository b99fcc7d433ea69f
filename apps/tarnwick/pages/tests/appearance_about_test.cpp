// The Appearance page and the About page's launcher settings cards, through
// headless frames and the access tree: the theme grid, choosing a theme, the
// interface mode switch, the Rich Presence note and the Storage card.

#include <gtest/gtest.h>

#include "apps/tarnwick/pages/tests/routed_page_host.h"
#include "tarnwick/pages/about_cards.h"
#include "tarnwick/pages/appearance.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using gui::Role;
namespace fs = std::filesystem;

// Checks the theme grid, the mode switch and the About page's settings cards at two levels. Pure
// functions (theme_grid, discord_note, portable_mode_toast) are given values directly; the rest
// runs on a RoutedPage, where a test draws a frame, finds a node by role and name, clicks it or
// requests its action, and then reads the app's config, activity list, toasts and files. A node
// exists only once a frame has drawn it, so a frame comes before each lookup. Sections drawn
// outside their page use a small draw lambda in a window of their own.
TEST(Appearance, GridColumnsAndCardWidths) {
  // Columns change at 560 and 880 points, and the gap between cards is 10: at 700 two cards get
  // (700 - 10) / 2 = 345 each, at 880 three get (880 - 20) / 3. The rows at 559 and 879 sit just
  // below the limits. A card is never narrower than 240 here, even in a width of 200.
  struct Case {
    float width;
    int columns;
    float card;
  } cases[] = {
      {559, 1, 559}, {560, 2, 275}, {700, 2, 345}, {879, 2, 434.5f}, {880, 3, 860.0f / 3}, {500, 1, 500}, {200, 1, 240},
  };
  for (const Case& c : cases) {
    const ThemeGrid g = theme_grid(c.width);
    EXPECT_EQ(g.columns, c.columns) << c.width;
    EXPECT_FLOAT_EQ(g.card_width, c.card) << c.width;
  }
  EXPECT_EQ(swatch_hover_text("Accent", rgb(0x0A1BCF)), "Accent  #0A1BCF");
  // Each channel is written as two hex digits, so 1 becomes 01, and the alpha of 255 does not
  // appear.
  EXPECT_EQ(swatch_hover_text("Text", Color{1, 2, 254, 255}), "Text  #0102FE");
}

TEST(Appearance, ThemeCardsChooseAndWriteOneLine) {
  RoutedPage a(Page::Appearance);
  a.frame();
  // Three to a row on a wide page, in the table's order.
  std::vector<float> tops;
  // Theme cards are told from other cards by having both a value and a click action.
  std::vector<std::string> titles;
  for (const gui::AccessNode& n : a.nodes())
    if (n.role == Role::Card && n.value.size() && n.action == gui::Action::Click) {
      titles.push_back(n.name);
      tops.push_back(n.rect.top);
    }
  // This must be an ASSERT, because the checks below index tops up to 3.
  ASSERT_EQ(titles, (std::vector<std::string>{"Velkin", "Arcade", "BW", "Ember", "Verdant", "Frost"}));
  EXPECT_EQ(tops[0], tops[2]);
  // The fourth card starts a second row, which together with the line above proves three to a row.
  EXPECT_LT(tops[2], tops[3]);
  EXPECT_EQ(a.node(Role::Image, "Ember Accent")->hover, swatch_hover_text("Accent", palette_for(Theme::Ember).accent));
  EXPECT_TRUE(a.node(Role::Card, "Velkin")->selected);

  // The current card: no button, and a click writes nothing.
  a.click(Role::Card, "Velkin");
  EXPECT_TRUE(a.app.activity.empty());
  a.click(Role::Card, "BW");
  EXPECT_EQ(a.app.config.theme, Theme::Bw);
  EXPECT_EQ(a.activity_count("Theme set to BW"), 1u);
  // The earlier click on the current card must not have added a line either, so the whole list
  // holds one entry.
  EXPECT_EQ(a.app.activity.size(), 1u);
  a.click(Role::Button, "Use this scheme");  // the first card without one now: Velkin
  EXPECT_EQ(a.app.config.theme, Theme::Velkin);
  EXPECT_EQ(a.activity_count("Theme set to Velkin"), 1u);
}

TEST(Appearance, SwitchingToStandardLeavesTheAdvancedPages) {
  // The first three pages leave for Overview once Standard is chosen; the last two stay open in
  // both modes.
  struct Case {
    Page on, after;
  } cases[] = {
      {Page::Recompilation, Page::Overview}, {Page::Diagnostics, Page::Overview}, {Page::GameLog, Page::Overview},
      {Page::Appearance, Page::Appearance},  {Page::Graphics, Page::Graphics},
  };
  for (const Case& c : cases) {
    RoutedPage a(Page::Appearance);
    a.app.config.interface_mode = InterfaceMode::Advanced;
    a.app.page = c.on;
    // The buttons are drawn alone, because the app's page is set to the one under test and that
    // page need not show them.
    auto draw = [&] {
      ImGui::Begin("modes");
      interface_mode_buttons(palette_for(a.app.config.theme), a.app);
      ImGui::End();
    };
    // The first frame puts the button into the tree, the request is then stored, and the following
    // frames carry it out.
    a.host->frame(draw);
    ASSERT_TRUE(a.host->context().tree().request_for(*a.node(Role::Button, "Standard")));
    a.host->frame(draw);
    a.host->frame(draw);
    EXPECT_EQ(a.app.config.interface_mode, InterfaceMode::Standard) << page_title(c.on);
    EXPECT_EQ(a.app.page, c.after) << page_title(c.on);
    EXPECT_EQ(a.activity_count("Standard mode selected"), 1u);
  }
}

constexpr std::string_view kWarnNote =
    "Paste the Application ID from Discord's Developer Portal. It is public; the launcher stores no token. Presence "
    "appears after the next game start.";
constexpr std::string_view kPlainNote =
    "The ID comes from your own Discord application; Rich Presence is not a bot and needs no token. The game's name is "
    "shown only while it runs.";

TEST(AboutCards, RichPresenceNoteFollowsTheToggleAndTheId) {
  // An ID of blanks counts as missing, while " 12 " counts as given: the note asks for some text
  // between the blanks and does not judge its length.
  struct Case {
    bool enabled;
    std::string_view id;
    std::string_view note;
  } cases[] = {{false, "", kPlainNote}, {true, "", kWarnNote}, {true, "  \t ", kWarnNote}, {true, " 12 ", kPlainNote}};
  for (const Case& c : cases) EXPECT_EQ(discord_note(c.enabled, c.id), c.note) << c.id;

  RoutedPage a(Page::About);
  a.frame();
  EXPECT_TRUE(a.has(Role::Label, kPlainNote));
  // The note changes in the frame the switch flips.
  a.host->frame([&] { draw_page_area(a.app); });
  ASSERT_TRUE(a.host->context().tree().request_for(*a.node(Role::Switch, "Discord Rich Presence")));
  // A single frame after the request must both flip the switch and show the new note, so a second
  // frame here would hide a late update.
  a.host->frame([&] { draw_page_area(a.app); });
  EXPECT_TRUE(a.app.config.discord.enabled);
  EXPECT_TRUE(a.has(Role::Label, kWarnNote));
  a.click(Role::TextField, "Application ID");
  a.host->type_text("123456789012345678");
  // The typed text reaches the config and the note after these frames; the plain note returns
  // because the ID is no longer empty.
  a.frame();
  a.frame();
  EXPECT_EQ(a.app.config.discord.client_id, "123456789012345678");
  EXPECT_TRUE(a.has(Role::Label, kPlainNote));
}

TEST(AboutCards, StorageCardAndPortableMode) {
  {
    // This page lives in its own block, so it is gone before the next one starts without a marker
    // file. The marker is found although its name is in capitals, and an empty file is enough.
    RoutedPage a(Page::About);
    qv::test::write_file(a.launcher() / "PORTABLE.TXT", "");
    a.frame();
    EXPECT_TRUE(a.has(Role::Label, "yes, everything is in this folder"));
    EXPECT_FALSE(a.has(Role::Button, "Keep everything in this folder"));
  }
  RoutedPage a(Page::About);
  a.frame();
  // Before the switch the card names the per-user folder; after it, the same check further down
  // expects the launcher's own data folder.
  EXPECT_TRUE(a.has(Role::Label, (a.per_user()).string()));
  EXPECT_TRUE(a.has(Role::Label, "no, in your profile folder"));
  a.click(Role::Button, "Keep everything in this folder");
  EXPECT_TRUE(a.toasted("Portable mode is on. Restart Tarnwick to use it; the game is built into this folder on the "
                        "next build. Your settings and installed mods were copied across.",
                        Tone::Success));
  EXPECT_TRUE(fs::exists(a.launcher() / "portable.txt"));
  a.frame();
  EXPECT_TRUE(a.has(Role::Label, "yes, everything is in this folder"));
  EXPECT_TRUE(a.has(Role::Label, (a.launcher() / "data").string()));

  // Without the launcher's folder the button says so and creates nothing.
  RoutedPage b(Page::About);
  auto draw = [&] {
    ImGui::Begin("portable");
    // The nullopt stands for a launcher folder that could not be found, which the real page cannot
    // be made to show here.
    portable_mode_section(palette_for(b.app.config.theme), std::nullopt, b.app);
    ImGui::End();
  };
  b.host->frame(draw);
  ASSERT_TRUE(b.host->context().tree().request_for(*b.node(Role::Button, "Keep everything in this folder")));
  b.host->frame(draw);
  EXPECT_TRUE(b.toasted("The folder this copy runs from could not be found", Tone::Error));
  EXPECT_FALSE(fs::exists(b.launcher() / "portable.txt"));

  // The three toasts of the switch's results.
  Tone tone;
  // The tone comes back through the second argument. A failure carries its reason after the colon;
  // a success with a saves path adds "saves" to the list of what was copied, which the toast of
  // the click above did not have.
  EXPECT_EQ(portable_mode_toast(qv::fail("no room"), tone), "Portable mode could not be turned on: no room");
  EXPECT_EQ(tone, Tone::Error);
  EXPECT_EQ(portable_mode_toast(std::optional<fs::path>("saves"), tone),
            "Portable mode is on. Restart Tarnwick to use it; the game is built into this folder on the next build. "
            "Your saves, settings and installed mods were copied across.");
  EXPECT_EQ(tone, Tone::Success);
}

}  // namespace

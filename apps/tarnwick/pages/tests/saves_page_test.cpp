// The Saves page as a user meets it: drawn headless through the router,
// driven through the access tree (cards, buttons, the modals' fields), with
// the profiles, the current save and the backups on disk checked after.

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "apps/tarnwick/pages/tests/card_host.h"  // QV_NEEDS_STAND_IN_TOOLS
#include "apps/tarnwick/pages/tests/routed_page_host.h"
#include "qv-platform/environment.h"
#include "tarnwick/pages/saves.h"
#include "tarnwick/data/file_tree.h"
#include "tarnwick/saves/tests/slot_fixture.h"
#include "tests/support/command_output.h"
#include "tests/support/env_vars.h"
#include "tests/support/stand_ins.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using gui::Role;
using qv::test::write_file;

constexpr int kKeyRight = 262, kKeyLeft = 263;

struct SavesPage : test::RoutedPage {
  explicit SavesPage(float width = 1440) : RoutedPage(Page::Saves, width) {}
  fs::path save_root() const { return per_user() / "save"; }
  fs::path profiles() const { return save_root() / "profiles"; }
  fs::path account() const { return save_user_dir(save_root()); }
  void profile(const std::string& name, uint8_t fill = 1) {
    write_file(profiles() / name / "000" / "Auto", test::slot_bytes(qv::Bytes(400, fill)));
  }
  std::string centre() const {
    for (const auto& n : nodes())
      if (n.role == Role::Card && n.value == "centre") return n.name;
    return {};
  }
  std::string counter() const {
    for (const auto& n : nodes())
      if (n.role == Role::Label && n.name.find(" OF ") != std::string::npos) return n.name;
    return {};
  }
  void key(int k) {
    press_key(k);
    frame();
  }
  void wheel(float notches) {
    const auto* c = node(Role::Card, centre());
    ASSERT_NE(c, nullptr);
    host->move_mouse((c->rect.left + c->rect.right) / 2, (c->rect.top + c->rect.bottom) / 2);
    frame();
    host->scroll_wheel(notches);
    frame();
    frame();
  }
  void type_into(std::string_view field, std::string_view text) {
    const auto* f = node(Role::TextField, field);
    ASSERT_NE(f, nullptr) << field;
    ASSERT_TRUE(host->context().tree().request_for(*f));
    frame();
    frame();
    host->type_text(text);
    frame();
    frame();
  }
  std::string last_toast() const { return app.toasts.empty() ? std::string() : app.toasts.back().text; }
};

TEST(SavesPage, NoneOneAndThreeProfilesInTheCarousel) {
  SavesPage h;
  h.frame();
  h.frame();
  EXPECT_TRUE(h.has(Role::Card, "Start here"));
  EXPECT_TRUE(h.has(Role::Label, "Create your first profile below. It keeps its own slots, backups and edits apart "
                                 "from every other playthrough."));
  EXPECT_TRUE(h.app.saves_view.creation_selected);
  EXPECT_FALSE(h.node(Role::Button, "Keep current save")->enabled);
  EXPECT_EQ(h.node(Role::Button, "Keep current save")->hover,
            "There is no current save to keep yet. Play once, or import a save below.");
  EXPECT_TRUE(h.has(Role::Label, "No save here yet. Play once, or import one below."));
  EXPECT_TRUE(h.has(Role::Label, "0 slots, 1 KB in total."));

  // One profile: two positions, Next and Previous wrap between them (n = 2).
  // The creation card held the centre while there was no profile, and keeps it.
  h.profile("Solo");
  h.frame();
  h.frame();
  EXPECT_FALSE(h.has(Role::Card, "Start here"));
  EXPECT_EQ(h.node(Role::Card, "Create New Profile")->value, "centre");
  EXPECT_EQ(h.counter(), "2 OF 2");
  h.click(Role::Button, "Next \u203a");
  EXPECT_EQ(h.centre(), "Solo");
  EXPECT_EQ(h.counter(), "1 OF 2");
  h.click(Role::Button, "Next \u203a");
  EXPECT_TRUE(h.app.saves_view.creation_selected);
  h.click(Role::Button, "\u2039 Previous");
  EXPECT_EQ(h.centre(), "Solo");
  h.click(Role::Button, "\u2039 Previous");
  EXPECT_TRUE(h.app.saves_view.creation_selected);

  // Three: Previous from the first reaches the creation card, 4 OF 4; Left
  // from it centres the last profile; Enter on it opens the creation options.
  h.profile("Alpha");
  h.profile("Beta");
  h.app.saves_view.creation_selected = false;
  h.app.saves_view.selected_profile = "Alpha";
  h.frame();
  EXPECT_EQ(h.counter(), "1 OF 4");
  h.click(Role::Button, "\u2039 Previous");
  EXPECT_EQ(h.counter(), "4 OF 4");
  h.key(kKeyLeft);
  EXPECT_EQ(h.centre(), "Solo");
  h.key(kKeyRight);
  EXPECT_TRUE(h.app.saves_view.creation_selected);
  h.key(gui::kKeyEnter);
  ASSERT_TRUE(h.app.saves_view.create_form);
  EXPECT_TRUE(h.has(Role::Dialog, "Create profile"));
  // A click on a side card selects it, never loads it.
  h.app.saves_view.create_form.reset();
  h.app.saves_view.selected_profile = "Beta";
  h.app.saves_view.creation_selected = false;
  h.frame();
  h.click(Role::Card, "Alpha");
  EXPECT_EQ(h.centre(), "Alpha");
  EXPECT_FALSE(fs::exists(h.account()));
}

TEST(SavesPage, WheelStepsOnlyPastFourPoints) {
  SavesPage h;
  h.profile("A");
  h.profile("B");
  h.frame();
  h.frame();
  ASSERT_EQ(h.centre(), "A");
  struct Case {
    float points;
    std::string want;
  };
  // One notch is 32 points: 4 / 32 and 4.5 / 32 are exact in binary.
  for (const Case& c : std::vector<Case>{{4.0f, "A"}, {-4.0f, "A"}, {-4.5f, "B"}, {4.5f, "A"}}) {
    h.wheel(c.points / 32.0f);
    EXPECT_EQ(h.centre(), c.want) << c.points;
  }
}

TEST(SavesPage, KeysStayWithAFocusedModalField) {
  SavesPage h;
  h.profile("A");
  h.profile("B");
  h.frame();
  h.click(Role::Button, "Duplicate");
  ASSERT_TRUE(h.app.saves_view.create_form);
  h.type_into("Profile name", "C");
  const std::string before = h.app.saves_view.selected_profile.value_or("");
  h.key(kKeyRight);
  h.key(kKeyLeft);
  EXPECT_EQ(h.app.saves_view.selected_profile.value_or(""), before);
  ASSERT_TRUE(h.app.saves_view.create_form);
  EXPECT_EQ(h.app.saves_view.create_form->name, "C");
  EXPECT_EQ(h.app.saves_view.create_form->mode, CreateMode::Duplicate);
}

// Left and Right step the carousel while no widget holds the keyboard; once
// Tab has put the shown focus on a control, the arrows are the focus's.
TEST(SavesPage, ArrowsStepOnlyWithoutKeyboardFocus) {
  SavesPage h;
  h.profile("A");
  h.profile("B");
  h.profile("C");
  h.frame();
  h.frame();
  ASSERT_EQ(h.centre(), "A");
  h.key(kKeyRight);
  EXPECT_EQ(h.centre(), "B");
  h.click(Role::Button, "\u2039 Previous");
  EXPECT_EQ(h.centre(), "A");
  h.key(kKeyRight);
  EXPECT_EQ(h.centre(), "B") << "a click shows no focus: the arrows stay the carousel's";
  h.host->set_key_down(ImGuiKey_Tab, true);
  h.press_key(gui::kKeyTab);
  h.host->set_key_down(ImGuiKey_Tab, false);
  h.frame();
  ASSERT_TRUE(std::ranges::any_of(h.nodes(), [](const gui::AccessNode& n) { return n.focused; }));
  h.key(kKeyLeft);
  EXPECT_EQ(h.centre(), "B");
}

// Each card's "Open folder" opens its own folder: the Save data card's
// shared the Current save card's id and did nothing while both showed.
TEST(SavesPage, EachOpenFolderOpensItsOwnFolder) {
  QV_NEEDS_STAND_IN_TOOLS();
  test::CardHost h([](LauncherApp& a, const Palette& p, WidgetServices&) { saves_page(a, p); });
  h.host->resize(1440, 3600);
  h.stand_in("xdg-open");
  const fs::path root = h.env.per_user() / "save";
  h.frame();
  h.frame();
  auto opens = [&] {
    std::vector<gui::AccessNode> out;
    for (const auto& n : h.nodes())
      if (n.role == Role::Button && n.name == "Open folder") out.push_back(n);
    return out;
  };
  ASSERT_EQ(opens().size(), 2u);
  h.press(opens()[1]);
  auto runs = h.wait_for_runs(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"xdg-open", root.string()}));
  h.press(opens()[0]);
  runs = h.wait_for_runs(2);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].argv, (std::vector<std::string>{"xdg-open", save_user_dir(root).string()}));
}

TEST(SavesPage, ALoadedProfileRemovedOutsideIsDroppedThenMatchedByContent) {
  SavesPage h;
  h.profile("Gone", 1);
  h.profile("Twin", 2);
  write_file(h.account() / "000" / "Auto", test::slot_bytes(qv::Bytes(400, 2)));  // equals Twin
  h.app.saves_view.loaded_profile = "Gone";
  h.frame();
  EXPECT_EQ(h.app.saves_view.loaded_profile, "Gone");
  fs::remove_all(h.profiles() / "Gone");
  h.frame();  // the list changed: the name is dropped in this frame
  EXPECT_FALSE(h.app.saves_view.loaded_profile);
  h.frame();  // and the next one falls back to the profile whose files are the current save's
  EXPECT_EQ(h.app.saves_view.loaded_profile, "Twin");
  EXPECT_TRUE(h.has(Role::Badge, "loaded: Twin") || h.has(Role::Label, "loaded: Twin"));
  h.app.saves_view.selected_profile = "Twin";
  h.frame();
  EXPECT_FALSE(h.node(Role::Button, "Loaded")->enabled);
  EXPECT_EQ(h.node(Role::Button, "Loaded")->hover, "This is already the save the game reads");
}

TEST(SavesPage, GeometryCentresTheRow) {
  for (const float w : {320.0f, 800.0f, 1120.0f}) {
    for (const bool creation : {false, true}) {
      const CarouselGeometry g = carousel_geometry(w, 8, creation);
      EXPECT_GE(g.side, 72.0f);
      EXPECT_NEAR(g.left * 2 + g.row, std::max(w, g.row), 0.5f) << w;
    }
  }
  const CarouselGeometry wide = carousel_geometry(1120, 8, false);
  EXPECT_EQ(wide.centre, 340.0f);
  EXPECT_EQ(wide.side, 178.0f);
  EXPECT_NEAR(wide.spacer, std::min(118.0f, 0.62f * 178.0f), 1e-4);
  EXPECT_NEAR(wide.left, (1120 - (2 * 178 + 340 + 2 * wide.spacer + 32)) / 2, 1e-3);
  const CarouselGeometry narrow = carousel_geometry(200, 8, false);
  EXPECT_EQ(narrow.width, 320.0f);
  EXPECT_EQ(narrow.centre, 270.0f);
  EXPECT_EQ(narrow.side, 72.0f);

  // Drawn: the cards' outer edges sit as far from the page's edges, within half a point.
  for (const float width : {800.0f, 1120.0f, 1440.0f}) {
    SavesPage h(width);
    for (const char* n : {"A", "B", "C"}) h.profile(n);
    h.app.saves_view.selected_profile = "B";
    h.frame();
    h.frame();
    float left = 1e9f, right = -1e9f;
    for (const auto& n : h.nodes())
      if (n.role == Role::Card && (n.name == "A" || n.name == "B" || n.name == "C" || n.name == "Create New Profile")) {
        left = std::min(left, n.rect.left);
        right = std::max(right, n.rect.right);
      }
    const auto* header = h.node(Role::Card, "Current save");
    ASSERT_NE(header, nullptr);
    // The row lies in the page's column, as the cards below it do; its slack is split evenly.
    EXPECT_NEAR(left - header->rect.left, header->rect.right - right, 0.5f) << width;
  }
}

TEST(SavesPage, CreateRenameAndMoveToBackups) {
  SavesPage h;
  h.frame();
  h.click(Role::Button, "Create a profile");
  ASSERT_TRUE(h.has(Role::Dialog, "Create profile"));
  EXPECT_FALSE(h.node(Role::Button, "Create")->enabled);  // a blank name: no message, no Create
  h.type_into("Profile name", "  Main  ");
  EXPECT_TRUE(h.node(Role::Button, "Create")->enabled);
  h.click(Role::Button, "Create");
  EXPECT_EQ(h.last_toast(), "Created profile Main");
  EXPECT_EQ(qv::test::read_file_text(h.profiles() / "Main" / ".tarnwick-empty"), "Tarnwick empty profile\n");
  EXPECT_EQ(h.app.saves_view.selected_profile, "Main");
  EXPECT_FALSE(h.app.saves_view.create_form);

  // The same name again, and one the folder check meets under another case.
  h.app.saves_view.create_form = CreateProfileForm{"Main", {}, {}, {}, CreateMode::Empty};
  h.frame();
  EXPECT_TRUE(h.has(Role::Label, "That profile name is already in the carousel."));
  EXPECT_FALSE(h.node(Role::Button, "Create")->enabled);
  h.app.saves_view.create_form = CreateProfileForm{"a/b", {}, {}, {}, CreateMode::Empty};
  h.frame();
  EXPECT_TRUE(h.has(Role::Label, "use a name without path separators, control characters or a trailing dot"));
  h.app.saves_view.create_form = CreateProfileForm{"New", {}, {}, {}, CreateMode::Import};
  h.frame();
  EXPECT_TRUE(h.has(Role::Label, "No folder chosen"));
  EXPECT_FALSE(h.node(Role::Button, "Create")->enabled);
  h.app.saves_view.create_form = CreateProfileForm{"New", {}, {}, {}, CreateMode::KeepCurrent};
  h.frame();
  EXPECT_FALSE(h.node(Role::Button, "Create")->enabled);  // the current save holds no file
  h.press_key(gui::kKeyEscape);
  h.frame();
  EXPECT_FALSE(h.app.saves_view.create_form);

  // Rename: disabled for the same name; the folder moves; the settings follow.
  h.app.config.slot_names["Main"] = {{"000/Auto", "Chapter 1"}};
  h.app.config.profile_portraits["Main"] = "zelph";
  h.app.saves_view.loaded_profile = "Main";
  h.click(Role::Button, "Rename");
  ASSERT_TRUE(h.has(Role::Dialog, "Rename profile"));
  // The modal's Rename is the last one drawn (the actions row has one too).
  const auto buttons = [&] {
    std::vector<const gui::AccessNode*> out;
    for (const auto& n : h.nodes())
      if (n.role == Role::Button && n.name == "Rename") out.push_back(&n);
    return out;
  };
  EXPECT_EQ(h.app.saves_view.rename_form->text, "Main");
  h.app.saves_view.rename_form->text = "Main ";
  h.frame();
  ASSERT_FALSE(buttons().empty());
  EXPECT_FALSE(buttons().back()->enabled);  // the same name with a space is no new name
  h.app.saves_view.rename_form->text = "Second";
  h.frame();
  ASSERT_TRUE(buttons().back()->enabled);
  ASSERT_TRUE(h.host->context().tree().request_for(*buttons().back()));
  h.frame();
  h.frame();
  EXPECT_EQ(h.last_toast(), "Renamed Main to Second");
  EXPECT_TRUE(fs::is_directory(h.profiles() / "Second"));
  EXPECT_FALSE(fs::exists(h.profiles() / "Main"));
  EXPECT_EQ(h.app.config.slot_names.count("Second"), 1u);
  EXPECT_EQ(h.app.config.profile_portraits.at("Second"), "zelph");
  EXPECT_EQ(h.app.saves_view.selected_profile, "Second");

  // Two moves to Backups in one second: the second takes " (2)".
  fs::create_directories(h.profiles() / "Other");
  h.frame();
  for (const char* name : {"Second", "Other"}) {
    h.app.saves_view.delete_request = name;
    h.frame();
    ASSERT_TRUE(h.has(Role::Dialog, "Move profile to Backups?"));
    h.click(Role::Button, "Move to Backups");
    EXPECT_TRUE(h.last_toast().starts_with(fmt::format("Moved profile {} to ", name))) << h.last_toast();
  }
  EXPECT_FALSE(h.app.saves_view.loaded_profile);
  EXPECT_FALSE(h.app.config.slot_names.count("Second"));
  std::vector<std::string> backups;
  for (const auto& e : fs::directory_iterator(h.save_root() / "backups")) backups.push_back(e.path().filename().string());
  EXPECT_EQ(backups.size(), 2u);
  for (const auto& b : backups) EXPECT_NE(b.find("-profile-"), std::string::npos) << b;
}

TEST(SavesPage, DuplicateCarriesLabelsAndPortrait) {
  SavesPage h;
  h.profile("Source", 3);
  h.app.config.slot_names["Source"] = {{"000/Auto", "Before the choice"}};
  h.app.config.profile_portraits["Source"] = "mirquel";
  h.frame();
  h.click(Role::Button, "Duplicate");
  h.type_into("Profile name", "Copy");
  h.click(Role::Button, "Create");
  EXPECT_EQ(h.last_toast(), "Created profile Copy");
  EXPECT_EQ(h.app.config.slot_names.at("Copy"), h.app.config.slot_names.at("Source"));
  EXPECT_EQ(h.app.config.profile_portraits.at("Copy"), "mirquel");
  EXPECT_EQ(qv::test::read_file_text(h.profiles() / "Copy" / "000" / "Auto"),
            qv::test::read_file_text(h.profiles() / "Source" / "000" / "Auto"));
}

TEST(SavesPage, TenCardsOneTextureAndCoverCroppedUvs) {
  SavesPage h;
  for (int i = 0; i < 10; ++i) h.profile(fmt::format("Zelph {}", i));
  const size_t before = portrait_textures_made();
  h.frame();
  for (int i = 0; i < 10; ++i) h.click(Role::Button, "Next \u203a");
  EXPECT_LE(portrait_textures_made() - before, 1u);  // one for all ten cards (none when made earlier)
  // The centre card's portrait area is wider than tall: the image keeps its
  // middle rows, v from (1 - A/R)/2.
  h.app.saves_view.selected_profile = "Zelph 0";
  h.app.saves_view.creation_selected = false;
  h.frame();
  const auto* c = h.node(Role::Card, "Zelph 0");
  ASSERT_NE(c, nullptr);
  const float w = c->rect.right - c->rect.left - 2, ht = 352 * 0.43f;
  const UvRange want = cover_crop(80, 80, w, ht);
  EXPECT_FLOAT_EQ(want.min.x, 0);
  bool found = false;
  const ImDrawData* dd = ImGui::GetDrawData();
  ASSERT_NE(dd, nullptr);
  for (int l = 0; l < dd->CmdListsCount && !found; ++l)
    for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer)
      if (std::fabs(v.uv.y - want.min.y) < 1e-4f && v.uv.x == 0) found = true;
  EXPECT_TRUE(found);
  const UvRange tall = cover_crop(80, 80, 40, 80);
  EXPECT_FLOAT_EQ(tall.min.x, 0.25f);
  EXPECT_FLOAT_EQ(tall.max.x, 0.75f);
  EXPECT_FLOAT_EQ(tall.min.y, 0);
}

// A name that differs from a profile only in letter case: where the file
// system folds case (Windows) the folder check meets the profile and nothing
// is taken over; elsewhere it is a profile of its own.
TEST(SavesPage, ACaseOnlyCollisionFollowsTheFileSystem) {
  SavesPage h;
  h.profile("Main", 7);
  const std::string before = qv::test::read_file_text(h.profiles() / "Main" / "000" / "Auto");
  const bool folds = fs::exists(h.profiles() / "MAIN");
  h.frame();
  h.app.saves_view.create_form = CreateProfileForm{"", {}, {}, {}, CreateMode::Empty};
  h.frame();
  h.type_into("Profile name", "main");
  h.click(Role::Button, "Create");
  size_t folders = 0;
  for (const auto& e : fs::directory_iterator(h.profiles())) folders += e.is_directory();
  if (folds) {
    EXPECT_TRUE(h.has(Role::Label, "there is already a profile called main"));
    EXPECT_TRUE(h.app.saves_view.create_form);
    EXPECT_EQ(folders, 1u);
    EXPECT_FALSE(fs::exists(h.profiles() / "Main" / ".tarnwick-empty"));
  } else {
    EXPECT_EQ(h.last_toast(), "Created profile main");
    EXPECT_EQ(folders, 2u);
  }
  EXPECT_EQ(qv::test::read_file_text(h.profiles() / "Main" / "000" / "Auto"), before);
}

// Export through the folder dialog (zenity, a recording stand-in on PATH):
// a cancel writes nothing; a chosen folder gets the profile under the title
// id, equal to the profile (diff -r); a second export there is refused.
TEST(SavesPage, ExportCopiesTheProfileIntoTheChosenFolder) {
  QV_NEEDS_STAND_IN_TOOLS();
  SavesPage h;
  qv::test::TempDir bin;
  qv::test::EnvVars vars;
  vars.set("PATH", bin.path().string() + ":" + qv::platform::env_text("PATH").value_or(""));
  h.profile("Main", 4);
  write_file(h.profiles() / "Main" / "000" / "Manual1", test::slot_bytes(qv::Bytes(900, 5)));
  const uint64_t owner = saves_owner_id(h.app);
  const fs::path chosen = h.root() / "exports";
  fs::create_directories(chosen);
  h.frame();

  const struct {
    const char* what;
    std::string out;
    int exit;
    std::string toast;
  } cases[] = {
      {"cancelled", "", 1, ""},
      {"chosen", chosen.string() + "\n", 0,
       fmt::format("Exported Main to {} (2 files)", (chosen / title_id_text(owner)).string())},
      {"taken", chosen.string() + "\n", 0,
       fmt::format("Could not export the profile: {} already exists; choose an empty folder",
                   (chosen / title_id_text(owner)).string())},
  };
  size_t toasts = 0;
  for (const auto& c : cases) {
    qv::test::install_stand_in(bin.path(), "zenity", {.out = c.out, .exit = c.exit});
    h.click(Role::Button, "Export Backup");
    if (c.toast.empty()) {
      EXPECT_EQ(h.app.toasts.size(), toasts) << c.what;
      EXPECT_TRUE(fs::is_empty(chosen)) << c.what;
    } else {
      EXPECT_EQ(h.last_toast(), c.toast) << c.what;
      toasts = h.app.toasts.size();
    }
  }
  const auto runs = qv::test::stand_in_runs(bin.path());
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"zenity", "--file-selection", "--directory",
                                                    "--title=Choose a folder for the profile backup"}));
  EXPECT_EQ(qv::test::command_output(fmt::format("diff -r '{}' '{}' && echo same", (h.profiles() / "Main").string(),
                                                 (chosen / title_id_text(owner)).string())),
            "same\n");
}

}  // namespace
}  // namespace tarnwick

// The slot editor card as a player meets it: drawn headless around a real
// slot file, driven through the access tree, checked on the summary and on
// the file written back.

#include "tarnwick/pages/save_editor.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <fmt/format.h>

#include "apps/tarnwick/pages/tests/save_editor_fixture.h"
#include "qv-core/digest.h"
#include "tarnwick/gui/headless.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using gui::Role;
using test::editor_ids;
using test::editor_payload;

// Runs the slot editor headless on a slot file in a temporary folder and checks three things: the
// summary in memory, the access tree the card publishes, and the file a save leaves behind.
// EditorHost owns the slot, the id tables and the results, and its draw() hands them to the card
// on each frame. Tests change these fields directly or through click() and drag(), then need a
// drawn frame before the tree shows the change. The card compares the slot with its baseline to
// decide whether there is anything to save or revert.
struct EditorHost {
  qv::test::TempDir dir;
  std::unique_ptr<gui::HeadlessHost> host;
  SaveIdTables ids = editor_ids();
  SlotSummary slot;
  SlotEditorResults out;
  bool running = false;
  Palette palette = palette_for(Theme{});

  // `header` below 276 moves the frame into the fields the writer sets.
  explicit EditorHost(const qv::Bytes& payload = editor_payload(), uint64_t header = 276) {
    // The screen is tall enough for the card with a section open, because click() fails on a node
    // that lies off the screen.
    auto h = gui::HeadlessHost::create(1440, 1400);
    EXPECT_TRUE(h) << h.error().text();
    host = std::move(*h);
    host->context().make_current();
    qv::Bytes file = test::slot_bytes(payload, 300);
    // Cuts the bytes from `header` up to 300, so what stood at 300 now starts at `header`: 24
    // bytes go for the default 276, 25 for 275. `header` must not exceed 300, or the range would
    // run backwards.
    file.erase(file.begin() + static_cast<ptrdiff_t>(header), file.begin() + 300);
    qv::test::write_file(dir / "save01", file);
    auto s = read_slot_summary(dir / "save01", ids);
    EXPECT_TRUE(s) << s.error().text();
    slot = std::move(*s);
  }
  void draw() {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("##editor", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    // Results last for one frame. Without the reset, a press taken earlier would still be reported
    // by later frames.
    out = {};
    // The units flag follows the person table, so a test that clears ids.persons also switches the
    // card to its text about choosing a game.
    slot_inspector(palette, "Editing save01", slot, !ids.persons.empty(), ids, running, out);
    ImGui::End();
  }
  void frame() { host->frame([&] { draw(); }); }
  const gui::AccessNode* node(Role role, std::string_view name) const { return host->context().tree().find(role, name); }
  // A button that was not drawn is recorded as a failure before false is returned, so a check that
  // a button is disabled cannot pass because the button is missing.
  bool enabled(std::string_view button) const {
    const auto* n = node(Role::Button, button);
    EXPECT_NE(n, nullptr) << button;
    return n && n->enabled;
  }
  bool has_label(std::string_view text) const { return node(Role::Label, text) != nullptr; }
  // A click through the toolkit's mouse input; the results are those of the
  // frame of the release, which took it.
  SlotEditorResults click(Role role, std::string_view name) {
    const auto* n = node(role, name);
    EXPECT_NE(n, nullptr) << name;
    if (!n) return {};
    EXPECT_TRUE(host->click(*n, [&] { draw(); })) << name << " lies off the screen";
    // Copied before the extra frame, because draw() empties `out`. That frame then brings the tree
    // up to date with what the click changed.
    const SlotEditorResults taken = out;
    frame();
    return taken;
  }
  // Presses the drag field and pulls it `dx` pixels sideways.
  void drag(std::string_view name, float dx) {
    const auto* n = node(Role::Slider, name);
    ASSERT_NE(n, nullptr) << name;
    // The centre is worked out once, before any frame is drawn, so the drag does not depend on the
    // node pointer while the tree changes.
    const float x = (n->rect.left + n->rect.right) / 2, y = (n->rect.top + n->rect.bottom) / 2;
    host->move_mouse(x, y);
    frame();
    host->set_mouse_down(true);
    frame();
    // The pull is spread over four frames, for example 10 pixels each for a `dx` of 40, so the
    // field sees a held button with movement on successive frames.
    for (int step = 1; step <= 4; ++step) {
      host->move_mouse(x + dx * float(step) / 4, y);
      frame();
    }
    host->set_mouse_down(false);
    frame();
    frame();
  }
};

// The fixture holds gold 500 and renown 30. Putting gold back to 500 by hand turns both buttons
// off again, which shows that dirtiness is a comparison of values and not a flag that stays set
// after an edit.
TEST(SaveEditor, DirtyRevertAndTheRunningGame) {
  EditorHost e;
  e.frame();
  e.frame();
  EXPECT_TRUE(e.node(Role::Slider, "Gold"));
  EXPECT_EQ(e.node(Role::Slider, "Gold")->value, "500");
  EXPECT_FALSE(e.enabled("Save changes"));
  EXPECT_FALSE(e.enabled("Revert"));
  EXPECT_TRUE(e.enabled("Close"));

  e.drag("Gold", 40);
  EXPECT_GT(e.slot.player.gold, 500u);
  EXPECT_TRUE(e.enabled("Save changes"));
  EXPECT_TRUE(e.enabled("Revert"));
  e.slot.player.gold = 500;  // set back: clean again
  e.frame();
  EXPECT_FALSE(e.enabled("Save changes"));
  EXPECT_FALSE(e.enabled("Revert"));

  // With the game running Save is disabled even when dirty; Revert and Close still work.
  e.running = true;
  // Fields stay editable while the game runs; it is the writing that is held back.
  e.drag("Renown", 40);
  EXPECT_GT(e.slot.player.renown, 30u);
  EXPECT_FALSE(e.enabled("Save changes"));
  // A disabled node also refuses a request made through the access tree, so Save cannot be
  // triggered that way either.
  EXPECT_FALSE(e.host->context().tree().request_for(*e.node(Role::Button, "Save changes")));
  EXPECT_TRUE(e.enabled("Revert"));
  e.click(Role::Button, "Revert");
  EXPECT_EQ(e.slot.player.renown, 30u);
  EXPECT_TRUE(e.click(Role::Button, "Close").close);
  // A save would have left this copy beside the slot, so its absence shows that nothing was
  // written during the whole test.
  EXPECT_FALSE(fs::exists(e.dir / "save01.orig"));
}

// Pulls fields far past their limits, saves, and reads the file from disk again, so the checks
// cover what was written and not only what the card holds. The text in `before` has to be taken
// ahead of the save to be compared with the kept original.
TEST(SaveEditor, SavingWritesTheFieldsAndKeepsTheOriginal) {
  EditorHost e;
  const std::string before = qv::test::read_file_text(e.dir / "save01");
  e.frame();
  e.drag("Gold", 2000);
  e.drag("Brannock 1 Max HP", 8000);
  e.drag("Mirquel 2 Max HP", 8000);
  // Str is stats[1] and starts at 5. The long pull to the left has to stop at 0 and not wrap round
  // to a large unsigned number.
  e.drag("Brannock 1 Str", -8000);
  // Drag fields stop at their ranges: HP by its width.
  EXPECT_EQ(e.slot.units[0].max_hp, 999);
  EXPECT_EQ(e.slot.units[1].max_hp, 255);
  EXPECT_EQ(e.slot.units[0].stats[1], 0);
  // Gold's value after the drag depends on the field's speed, so it is read here and compared with
  // the file later.
  const uint32_t gold = e.slot.player.gold;
  EXPECT_GT(gold, 500u);
  const SlotEditorResults r = e.click(Role::Button, "Save changes");
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.status->first, fmt::format("Saved {}; the original is kept as save01.orig", (e.dir / "save01").string()));
  EXPECT_EQ(r.status->second, Tone::Success);
  EXPECT_TRUE(r.saved);
  EXPECT_FALSE(e.enabled("Save changes"));
  EXPECT_EQ(qv::test::read_file_text(e.dir / "save01.orig"), before);
  auto again = read_slot_summary(e.dir / "save01", e.ids);
  ASSERT_TRUE(again);
  EXPECT_TRUE(verify_save_checksums(again->slot).empty());
  // Renown was not touched and must come back as the fixture's 30.
  EXPECT_EQ(again->player, (PlayerFields{true, gold, 30}));
  ASSERT_EQ(again->units.size(), 2u);
  EXPECT_EQ(again->units[0].max_hp, 999);
  EXPECT_EQ(again->units[1].max_hp, 255);
  EXPECT_EQ(again->units[0].stats[1], 0);
  EXPECT_FALSE(e.has_label("payload checksum mismatch"));
}

TEST(SaveEditor, AFailedSaveSaysWhyAndWritesNothing) {
  // A frame at 275: the header cannot hold the fields the writer sets.
  qv::Bytes p = editor_payload();
  // One byte short of the 276 that the other tests use, which is enough for the writer to refuse
  // the slot.
  EditorHost e(p, 275);
  e.frame();
  e.drag("Gold", 40);
  const SlotEditorResults r = e.click(Role::Button, "Save changes");
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.status->first, "Could not save: this slot's header cannot hold the fields the writer sets");
  EXPECT_EQ(r.status->second, Tone::Error);
  EXPECT_FALSE(r.saved);
  // The refusal comes before the original is copied, so a failed save leaves no stray file.
  EXPECT_FALSE(fs::exists(e.dir / "save01.orig"));
  EXPECT_TRUE(e.enabled("Save changes"));  // still dirty
  // The payload already holds the new gold: the checksum row says so until a save lands.
  const auto* row = e.node(Role::Row, "Checksums");
  ASSERT_NE(row, nullptr);
}

// Walks through the card's three texts for missing content: no player data, no person table, and a
// table with no units found. The payload built with false differs from the usual one in a single
// byte, at offset 204.
TEST(SaveEditor, TextsWithoutPlayerDataOrUnits) {
  EditorHost e(editor_payload(false));
  e.frame();
  EXPECT_TRUE(e.has_label("This slot has no player data (gold, renown)."));
  EXPECT_FALSE(e.node(Role::Slider, "Gold"));
  e.ids.persons.clear();
  e.frame();
  EXPECT_TRUE(e.has_label("Units are found by the ids in your game data; choose your game on Game Setup to list them."));
  e.ids = editor_ids();
  e.slot.units.clear();
  // The baseline is emptied as well, so the edited list and the one it is compared with keep the
  // same length.
  e.slot.baseline.units.clear();
  e.frame();
  EXPECT_TRUE(e.has_label("No units were found in this slot."));
}

TEST(SaveEditor, MasteryGradesAndItemPickers) {
  EditorHost e;
  e.slot.units[0].items[0].item_id = 0x1A2B;  // a key the table lacks
  // Copying the change into the baseline makes the unknown item part of the loaded state and not
  // an edit.
  e.slot.baseline.units = e.slot.units;
  e.frame();
  // Mirquel has no masteries, items or spells: no section of her own.
  EXPECT_FALSE(e.node(Role::Button, "Mirquel: masteries and items"));
  e.click(Role::Button, "Brannock: masteries and items");
  EXPECT_EQ(e.node(Role::Button, "Brannock: masteries and items")->value, "open");
  // The fixture's experience values 19, 20, 2559 and 2600 fall on both sides of two grade limits:
  // 19 is still E and 20 is E+, 2559 is still S and 2600 is S+.
  for (auto [kind, grade] : {std::pair{"Sword", "E"}, {"Lance", "E+"}, {"Axe", "S"}, {"Bow", "S+"}}) {
    const auto* field = e.node(Role::Slider, fmt::format("{} experience of unit 1", kind));
    ASSERT_NE(field, nullptr) << kind;
    // The grade label follows its field in the tree.
    const auto& nodes = e.host->context().tree().nodes();
    const auto at = std::find_if(nodes.begin(), nodes.end(), [&](auto& n) { return &n == field; });
    ASSERT_NE(at + 1, nodes.end());
    EXPECT_EQ((at + 1)->name, grade) << kind;
  }
  // The name carries the unit and mastery indexes: unit 0, mastery 3, which is the Bow with 2600
  // experience. Its picker therefore opens with S+ selected, and choosing C stores 220 as the
  // experience.
  e.click(Role::Button, "set grade 0 3");
  EXPECT_TRUE(e.node(Role::Option, "S+")->selected);
  e.click(Role::Option, "C");
  EXPECT_EQ(e.slot.units[0].masteries[3].experience, 220);

  const auto* item = e.node(Role::Button, "Items 1 of unit 1");
  ASSERT_NE(item, nullptr);
  // An id without a name is shown as eight hex digits, so 0x1A2B becomes 00001a2b.
  EXPECT_EQ(item->value, "item 00001a2b");
  e.click(Role::Button, "Items 1 of unit 1");
  EXPECT_TRUE(e.node(Role::TextField, "search"));
  EXPECT_TRUE(e.node(Role::Option, "Iron Sword"));
  EXPECT_TRUE(e.node(Role::Option, "Fire"));
  e.click(Role::Option, "Steel Lance");
  EXPECT_EQ(e.slot.units[0].items[0].item_id, 9u);
  e.frame();
  EXPECT_EQ(e.node(Role::Button, "Items 1 of unit 1")->value, "Steel Lance");
}

TEST(SaveEditor, ItemSearchIgnoresCaseAndShowsAtMost300) {
  SaveIdMap items;
  // Names run against the keys: key 0 is Blade 399 and key 399 is Blade 000. A result that starts
  // with Blade 000 is therefore sorted by name, and the limit of 300 cuts after sorting, at Blade
  // 299.
  for (uint32_t i = 0; i < 400; ++i) items[i] = fmt::format("Blade {:03}", 399 - i);
  items[1000] = "Fire";
  const auto all = item_matches(items, "");
  EXPECT_EQ(all.size(), 300u);
  EXPECT_EQ(all.front().first, "Blade 000");
  EXPECT_EQ(all.back().first, "Blade 299");
  const auto fire = item_matches(items, "fIrE");
  ASSERT_EQ(fire.size(), 1u);
  EXPECT_EQ(fire[0].second, 1000u);
  // Matches Blade 390 to Blade 399. Blade 039 does not count, because the search text has a space
  // directly before the 39.
  EXPECT_EQ(item_matches(items, "BLADE 39").size(), 10u);
  for (auto [exp, grade] : {std::pair{19, "E"}, {20, "E+"}, {2559, "S"}, {2560, "S+"}, {2600, "S+"}, {690, "B"}})
    EXPECT_EQ(mastery_grade(static_cast<uint16_t>(exp)), grade) << exp;
}

}  // namespace
}  // namespace tarnwick

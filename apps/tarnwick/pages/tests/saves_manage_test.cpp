// The manage-saves modal as the player meets it: drawn headless, driven
// through the access tree, with a fixed Unix clock and a scripted save
// dialog; the files it leaves are read back.

#include "tarnwick/pages/saves_manage.h"

#include <set>

#include <gtest/gtest.h>

#include "tarnwick/pages/tests/saves_manage_host.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using qv::test::read_file_text;
using qv::test::write_file;
using test::ManageHost;

// Drives the manage-saves modal on profile folders in a temporary save root and checks the files,
// the stored settings and the status line it leaves. ManageHost.open() puts a fresh state into the
// app and draws two frames; the modal closes by clearing that state, which is why tests look at
// app.manage_saves. Slot actions work on real files and answer with a text and a tone, and some
// are also called directly for cases the buttons do not reach. The clock is fixed, so stamps in
// backup names are known in advance. The helper here lists a folder's names in sorted order, so
// that two listings can be compared, and gives an empty list for a folder it cannot read.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// With the clock fixed, each backup of the same slot asks for the same name, which makes the clash
// easy to produce. Giving the first copy a different text afterwards shows whether the second
// backup overwrote it.
TEST(ManageSaves, BackupsAreNamedByStampProfileAndSlotAndNeverReplaced) {
  QV_NEEDS_STAND_IN_TOOLS();
  ManageHost m;
  const fs::path s = m.slot("S", 7);
  m.open();
  m.click("Backup");
  const fs::path first = m.root / "backups" / "1700000000-Main-S";
  EXPECT_EQ(m.status(), "Backed up to " + first.string());
  EXPECT_EQ(read_file_text(first), read_file_text(s));
  EXPECT_TRUE(m.has_label_starting("Backed up to "));

  // A second copy in the same second takes the next name; the first stays.
  write_file(first, "older copy");
  m.click("Backup");
  EXPECT_EQ(m.status(), "Backed up to " + (m.root / "backups" / "1700000000-Main-S (2)").string());
  EXPECT_EQ(read_file_text(first), "older copy");
  EXPECT_EQ(read_file_text(m.root / "backups" / "1700000000-Main-S (2)"), read_file_text(s));

  // A path without a file name is backed up under "slot".
  const auto [text, tone] = back_up_slot(m.root, "Main", m.profile() / "", "1700000000");
  // The path ends in a separator and names the profile folder itself, so the copy fails. The
  // message still shows the name that was chosen, with "slot" in place of the missing file name.
  EXPECT_NE(text.find("1700000000-Main-slot"), std::string::npos) << text;
  EXPECT_EQ(tone, Tone::Error);
}

TEST(ManageSaves, RestoreTakesTheLastCopyAndKeepsWhatItReplaces) {
  // One restore: the copies lying beside S, the status expected, the copy S should then hold, and
  // the name under which the replaced S is kept. The highest numbered .bak wins, then .bak, then
  // .orig. The replaced file takes the lowest free number, so with S.orig and S.bak3 present
  // S.bak3 is restored and the old S becomes S.bak1.
  struct Case {
    std::vector<std::string> copies;  // beside S, each holding its own name
    std::string status;
    std::string restored_from;  // the copy S then holds; empty: S unchanged
    std::string kept_as;
  };
  const Case cases[] = {
      {{"S.orig"}, "Restored S.orig; the copy it replaced is S.bak1", "S.orig", "S.bak1"},
      {{"S.bak"}, "Restored S.bak; the copy it replaced is S.bak1", "S.bak", "S.bak1"},
      {{"S.bak", "S.bak1"}, "Restored S.bak1; the copy it replaced is S.bak2", "S.bak1", "S.bak2"},
      {{"S.orig", "S.bak3"}, "Restored S.bak3; the copy it replaced is S.bak1", "S.bak3", "S.bak1"},
      {{}, "this slot has no backup to restore", "", ""},
  };
  for (const Case& c : cases) {
    qv::test::TempDir dir;
    write_file(dir / "S", "present");
    // Each copy contains its own name, so reading S afterwards tells which one was restored.
    for (const auto& name : c.copies) write_file(dir / name, name);
    // Taken before the call, to show that a refused restore adds and removes no file.
    const auto before = files_in(dir.path());
    const auto [text, tone] = restore_slot(dir / "S");
    EXPECT_EQ(text, c.status);
    if (c.restored_from.empty()) {
      EXPECT_EQ(tone, Tone::Error);
      EXPECT_EQ(files_in(dir.path()), before);
      EXPECT_EQ(read_file_text(dir / "S"), "present");
      continue;
    }
    EXPECT_EQ(tone, Tone::Success);
    EXPECT_EQ(read_file_text(dir / "S"), c.restored_from);
    EXPECT_EQ(read_file_text(dir / c.kept_as), "present");
  }

  // A slot that is gone is not written anew from a stale list.
  qv::test::TempDir dir;
  write_file(dir / "S.bak", "copy");
  // The present slot has to be kept before it is replaced. With no slot there, that step fails and
  // the restore stops before writing.
  EXPECT_EQ(restore_slot(dir / "S").first, (dir / "S").string() + " is not there to back up");
  EXPECT_FALSE(fs::exists(dir / "S"));
}

TEST(ManageSaves, ExportAsksForAFileAndACancelChangesNothing) {
  QV_NEEDS_STAND_IN_TOOLS();
  ManageHost m;
  const fs::path s = m.slot("S", 3);
  m.open();
  m.click("Backup");
  const std::string backed_up = m.status();
  m.h.stand_in("zenity", "", 1);  // the dialog closed without a choice
  m.click("Export");
  // A cancelled dialog leaves even the status line alone, so the message of the earlier backup is
  // still shown.
  EXPECT_EQ(m.status(), backed_up);
  const auto runs = m.h.runs();
  // One run only: Backup opened no dialog, and Export opened one that suggests the slot's own
  // name.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].argv, (std::vector<std::string>{"zenity", "--file-selection", "--save", "--confirm-overwrite",
                                                    "--title=Export save slot", "--filename=S"}));

  const fs::path target = m.h.env.root() / "exported.sav";
  m.h.stand_in("zenity", target.string() + "\n");
  m.click("Export");
  EXPECT_EQ(m.status(), "Exported to " + target.string());
  EXPECT_EQ(read_file_text(target), read_file_text(s));
}

// Removing takes two steps, and nothing is deleted: the slot is moved into the backups folder. The
// pending path in the state decides which row shows the confirmation, so there can be only one at
// a time.
TEST(ManageSaves, RemoveConfirmsUnderItsSlotThenMovesItAndDropsTheCards) {
  QV_NEEDS_STAND_IN_TOOLS();
  ManageHost m;
  const fs::path a = m.slot("A", 1), b = m.slot("B", 2);
  // Rows are listed newest first. The hour between the two files fixes the order, since files
  // written one right after the other could carry the same time.
  fs::last_write_time(a, fs::last_write_time(b) - std::chrono::hours(1));  // B first
  // Puts a cache in place so that its disappearance after the removal can be seen.
  m.h.app.saves_view.profile_cards = ProfileCardCache{};
  m.open();
  ASSERT_EQ(m.all(gui::Role::Button, "Remove").size(), 2u);

  m.click("Remove", 0);
  EXPECT_EQ(m.state().pending, b.string());
  // The row being confirmed keeps its own Remove button, so index 1 still means slot A.
  m.click("Remove", 1);  // the confirmation moves to the second slot
  EXPECT_EQ(m.state().pending, a.string());
  ASSERT_EQ(m.all(gui::Role::Button, "Confirm remove").size(), 1u);
  m.click("Cancel");
  EXPECT_FALSE(m.state().pending);
  EXPECT_TRUE(m.all(gui::Role::Button, "Confirm remove").empty());

  // Read now, because the file is gone from this path after the move.
  const std::string bytes = read_file_text(b);
  m.click("Remove", 0);
  m.click("Confirm remove");
  // The name is made of the stamp and the slot, without the profile that Backup puts between them.
  const fs::path moved = m.root / "backups" / "1700000000-B";
  EXPECT_EQ(m.status(), "Moved slot to " + moved.string());
  EXPECT_EQ(read_file_text(moved), bytes);
  EXPECT_FALSE(fs::exists(b));
  EXPECT_FALSE(m.state().pending);
  EXPECT_FALSE(m.h.app.saves_view.profile_cards);  // the page counts the slots again
  EXPECT_EQ(m.all(gui::Role::Button, "Remove").size(), 1u);  // listed again
}

// Labels live in the config under the profile and then the slot's file name. They are trimmed and
// cut to 48 characters when stored, and a blank one removes the entry, so the row falls back to
// the file name.
TEST(ManageSaves, LabelsAreTrimmedCutAndStoredEveryFrame) {
  QV_NEEDS_STAND_IN_TOOLS();
  ManageHost m;
  m.slot("S");
  m.slot("T", 1, "Other");
  // Opened and closed without a change: the profile's (empty) map is stored.
  m.open("Other");
  m.h.host->context().push_key({gui::kKeyEscape});
  m.h.frame();
  EXPECT_FALSE(m.h.app.manage_saves);
  ASSERT_TRUE(m.h.app.config.slot_names.contains("Other"));
  EXPECT_TRUE(m.h.app.config.slot_names.at("Other").empty());

  m.open();
  m.click("Rename");
  ASSERT_EQ(m.state().editing, "S");
  EXPECT_EQ(m.state().label_text, "S");
  ASSERT_NE(m.h.node(gui::Role::TextField, "Display name"), nullptr);
  const std::string sixty = "Chapter 9 before the bridge, with everyone alive and well ok";
  ASSERT_EQ(sixty.size(), 60u);
  // Written straight into the edit state in place of typing. The spaces around it have to go
  // before the cut, or the three leading ones would use up part of the 48 characters.
  m.state().label_text = "   " + sixty + "  ";
  m.click("Save name");
  EXPECT_FALSE(m.state().editing);
  // The first 48 characters end exactly after "alive", so the expected label has no space at its
  // end.
  const std::string stored = sixty.substr(0, 48);
  EXPECT_EQ(m.h.app.config.slot_names.at("Main").at("S"), stored);
  // The title shows the label cut with an ellipsis and names the file on hover.
  const gui::AccessNode* title = nullptr;
  for (const auto& n : m.h.nodes())
    if (n.role == gui::Role::Label && n.name.starts_with("Chapter 9")) title = &n;
  ASSERT_NE(title, nullptr);
  // The access tree carries the whole stored label, even where the drawn title is shortened.
  EXPECT_EQ(title->name, stored);
  EXPECT_EQ(title->hover, "File: S");

  m.click("Rename");
  EXPECT_EQ(m.state().label_text, stored);
  m.state().label_text = "   ";
  m.click("Save name");
  EXPECT_FALSE(m.h.app.config.slot_names.at("Main").contains("S"));
  EXPECT_NE(m.h.node(gui::Role::Label, "S"), nullptr);

  // store_slot_label counts characters, not bytes.
  std::map<std::string, std::string, std::less<>> labels;
  std::string wide;
  for (int i = 0; i < 50; ++i) wide += "é";
  store_slot_label(labels, "x", wide);
  // Each é takes two bytes in UTF-8, so 48 characters kept out of 50 make 96 bytes. A cut by bytes
  // would have kept 48 bytes, which is 24 letters.
  EXPECT_EQ(labels.at("x").size(), 96u);
}

// Four ways out of the modal: the Escape key, a click beside the panel, the Close button, and the
// profile folder vanishing while the modal is open. The last one is not the player's doing, so it
// also explains itself with a warning toast.
TEST(ManageSaves, EscapeTheVeilAndAVanishedProfileClose) {
  QV_NEEDS_STAND_IN_TOOLS();
  ManageHost m;
  m.slot("S");
  m.open();
  ASSERT_TRUE(m.h.app.manage_saves);
  m.h.host->context().push_key({gui::kKeyEscape});
  m.h.frame();
  EXPECT_FALSE(m.h.app.manage_saves);

  m.open();
  m.h.host->click(4, 4, [&] { m.h.draw(); });  // outside the panel
  EXPECT_FALSE(m.h.app.manage_saves);

  m.open();
  m.click("Close");
  EXPECT_FALSE(m.h.app.manage_saves);

  m.open();
  fs::remove_all(m.profile());
  m.h.frame();
  EXPECT_FALSE(m.h.app.manage_saves);
  ASSERT_FALSE(m.h.app.toasts.empty());
  EXPECT_EQ(m.h.app.toasts.back().text, "That profile is no longer there");
  EXPECT_EQ(m.h.app.toasts.back().tone, Tone::Warning);
}

// The profile holds a readable slot with a kept original and a file that is no slot. Both get a
// row, but only the readable one can be inspected and only the one with a copy can be restored.
TEST(ManageSaves, RowsOfferWhatEachSlotAllows) {
  QV_NEEDS_STAND_IN_TOOLS();
  ManageHost m;
  const fs::path good = m.slot("Good");
  write_file(m.profile() / "Good.orig", "kept");
  write_file(m.profile() / "Bad", "not a slot");
  m.open();
  const auto inspect = m.all(gui::Role::Button, "Inspect");
  // Two rows for three files: Good.orig counts as a copy of Good and not as a slot of its own.
  ASSERT_EQ(inspect.size(), 2u);
  size_t enabled = 0;
  for (const auto* n : inspect) enabled += n->enabled;
  EXPECT_EQ(enabled, 1u);
  EXPECT_EQ(m.all(gui::Role::Button, "Restore").size(), 1u);
  for (const char* name : {"Remove", "Rename", "Export", "Backup"})
    for (const auto* n : m.all(gui::Role::Button, name)) EXPECT_TRUE(n->enabled) << name;
  EXPECT_EQ(m.all(gui::Role::Badge, "Unreadable").size(), 1u);
  EXPECT_EQ(m.all(gui::Role::Badge, "Readable").size(), 1u);

  // Inspect opens the slot in the editor and closes the modal.
  for (const auto* n : inspect) {
    if (n->enabled) {
      // The request is only noted here; the frame drawn after the loop acts on it. No frame is
      // drawn between collecting these nodes and using them, so they still describe the rows on
      // screen.
      ASSERT_TRUE(m.h.host->context().tree().request_for(*n));
    }
  }
  m.h.frame();
  EXPECT_FALSE(m.h.app.manage_saves);
  EXPECT_TRUE(m.h.app.saves_view.open_slot);
  EXPECT_TRUE(m.h.app.saves_view.editor_scroll_pending);
  EXPECT_EQ(m.h.app.toasts.back().text, "Opened the slot in the editor");
  EXPECT_EQ(m.h.app.toasts.back().tone, Tone::Info);
}

TEST(ManageSaves, SizesAndFactsLines) {
  QV_NEEDS_STAND_IN_TOOLS();
  ManageHost m;
  struct Size {
    uint64_t bytes;
    std::string text;
  };
  // Sizes are rounded up to whole KB with a minimum of 1, so 1025 bytes show as 2 KB and 1,048,575
  // bytes as 1024 KB. From 1,048,576 bytes on, the unit is MB with one decimal.
  const Size sizes[] = {{0, "1 KB"}, {1024, "1 KB"}, {1025, "2 KB"}, {1'048'575, "1024 KB"}, {1'048'576, "1.0 MB"}};
  for (const auto& s : sizes) write_file(m.profile() / fmt::format("size{}", s.bytes), std::string(s.bytes, 'x'));
  m.open();
  // A multiset, because the files of 0 and 1024 bytes give the same line and both rows have to be
  // counted.
  std::multiset<std::string> shown;
  for (const auto& n : m.h.nodes())
    if (n.role == gui::Role::Label && (n.name.find(" KB · ") != std::string::npos || n.name.find(" MB · ") != std::string::npos))
      shown.insert(n.name);
  std::multiset<std::string> expected;
  // No facts: the line ends after the age.
  for (const auto& s : sizes) expected.insert(s.text + " · just now");
  EXPECT_EQ(shown, expected);

  SlotListing full;
  full.gold = 1234567;
  full.renown = 0;
  full.unit_count = 12;
  // The entry at index 2 is shown as the difficulty and the one at index 0 as the playthrough, so
  // 2, 9, 1 reads "Difficulty 1  Playthrough 2". The 9 in the middle must not appear.
  full.tagged_bytes = {uint8_t{2}, uint8_t{9}, uint8_t{1}};
  full.user_data_entries = 1500;
  SlotListing some;
  some.unit_count = 3;
  some.tagged_bytes = {std::nullopt, std::nullopt, uint8_t{0}};
  // A missing value drops its part of the line, while a zero that is present is still shown, as
  // with Renown 0 and Difficulty 0.
  const std::pair<SlotListing, std::string> facts[] = {
      {full, "Gold 1,234,567  Renown 0  12 units  Difficulty 1  Playthrough 2  1,500 flags"},
      {some, "3 units  Difficulty 0"},
      {SlotListing{}, ""},
  };
  for (const auto& [slot, text] : facts) EXPECT_EQ(slot_facts_line(slot), text);
}

// The panel is the screen width less 40, held between 300 and 780: a screen of 320 would leave 280
// and gets 300, one of 700 gets 660, and one of 2000 stops at 780.
TEST(ManageSaves, PanelWidthFollowsTheScreen) {
  QV_NEEDS_STAND_IN_TOOLS();
  ManageHost m;
  m.slot("S");
  for (const auto& [screen, panel] : {std::pair{320.0f, 300.0f}, {2000.0f, 780.0f}, {700.0f, 660.0f}}) {
    m.h.host->resize(screen, 900);
    m.open();
    const gui::AccessNode* dialog = m.h.node(gui::Role::Dialog, "Main");
    ASSERT_NE(dialog, nullptr);
    EXPECT_FLOAT_EQ(dialog->rect.width(), panel) << screen;
  }
  EXPECT_FLOAT_EQ(manage_panel_width(339.99f), 300.0f);
  EXPECT_FLOAT_EQ(manage_panel_width(700.01f), 660.0f);      // snapped to 700 first
  EXPECT_FLOAT_EQ(manage_panel_width(700.02f), 660.03125f);  // 700.02 is nearer 700 + 1/32
  // Values snap to the nearest 1/32. For example, 10.02 times 32 is 320.64, which rounds to 321
  // and gives 10.03125, while 10.01 gives 320.32 and falls back to 10. Halves move away from zero
  // on both sides.
  const std::pair<float, float> snaps[] = {
      {0.015625f, 0.03125f}, {-0.015625f, -0.03125f}, {10.01f, 10.0f}, {10.02f, 10.03125f}, {5.0f, 5.0f}};
  for (const auto& [v, snapped] : snaps) EXPECT_FLOAT_EQ(snap_px(v), snapped) << v;
}

// The config stores a portrait as a lowercase key, but a stored key is matched whatever its case.
// One that fits no portrait marks none, and the picker then shows Automatic as chosen.
TEST(ManageSaves, PortraitPickerMarksByKeyAndStoresTheChoice) {
  QV_NEEDS_STAND_IN_TOOLS();
  const std::pair<std::optional<std::string>, std::optional<size_t>> marks[] = {
      {std::nullopt, std::nullopt}, {"gorvix", 1}, {"Gorvix", 1}, {"ZELPH", 4}, {"nobody", std::nullopt}, {"", std::nullopt}};
  for (const auto& [key, index] : marks) EXPECT_EQ(marked_portrait(key), index) << key.value_or("(none)");

  ManageHost m;
  m.slot("S");
  m.h.app.config.profile_portraits["Main"] = "Gorvix";  // typed by hand into config.json
  m.open();
  // Collects every selected option, so comparing with a list of one name also proves that no
  // second option is marked.
  const auto marked = [&] {
    std::vector<std::string> out;
    for (const auto& n : m.h.nodes())
      if (n.role == gui::Role::Option && n.selected) out.push_back(n.name);
    return out;
  };
  EXPECT_EQ(marked(), std::vector<std::string>{"Gorvix"});
  m.click("Zelph", 0, gui::Role::Option);
  EXPECT_EQ(m.h.app.config.profile_portraits.at("Main"), "zelph");
  EXPECT_EQ(marked(), std::vector<std::string>{"Zelph"});
  m.click("Zelph", 0, gui::Role::Option);  // chosen again: kept
  EXPECT_EQ(m.h.app.config.profile_portraits.at("Main"), "zelph");
  m.h.app.config.profile_portraits["Main"] = "nobody";  // names no portrait: the card shows Automatic
  m.h.frame();
  EXPECT_EQ(marked(), std::vector<std::string>{"Automatic"});
  // Choosing Automatic erases the profile's entry and does not store a word for it.
  m.click("Automatic", 0, gui::Role::Option);
  EXPECT_FALSE(m.h.app.config.profile_portraits.contains("Main"));
}

// The card for an empty profile offers a fresh playthrough, but the button works only when the
// game is not running and the folder holds nothing besides the marker file.
TEST(ManageSaves, AnEmptyProfileOffersAFreshPlaythrough) {
  QV_NEEDS_STAND_IN_TOOLS();
  ManageHost m;
  write_file(m.profile() / ".tarnwick-empty", "");
  m.running = true;
  m.open();
  ASSERT_NE(m.h.node(gui::Role::Card, "This profile has no save files yet"), nullptr);
  const gui::AccessNode* load = m.h.node(gui::Role::Button, "Load as a fresh playthrough");
  ASSERT_NE(load, nullptr);
  EXPECT_FALSE(load->enabled);
  m.running = false;
  m.h.frame();
  // Looked up again because a frame was drawn since, and the earlier pointer belongs to the tree
  // before it.
  load = m.h.node(gui::Role::Button, "Load as a fresh playthrough");
  ASSERT_NE(load, nullptr);
  EXPECT_TRUE(load->enabled);

  // Files that are no slots: the card stays, the load does not.
  write_file(m.profile() / "notes.txt", "mine");
  m.h.frame();
  load = m.h.node(gui::Role::Button, "Load as a fresh playthrough");
  ASSERT_NE(load, nullptr);
  // The running flag is still false here, so it is the extra file alone that disables the button.
  EXPECT_FALSE(load->enabled);
}

}  // namespace
}  // namespace tarnwick

// The "Save data" card as the player meets it: the saves other emulators
// keep, when they are scanned again, the imports held back while the game
// runs, and the exports it refuses.

#include "tarnwick/pages/saves_data.h"

#include <gtest/gtest.h>

#include "tarnwick/pages/tests/saves_data_host.h"
#include "tarnwick/data/file_tree.h"
#include "tests/support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using qv::test::read_file_text;
using qv::test::write_file;
using test::DataCardHost;

// Plays the save data card against emulator folders built in a test environment, with a scripted
// folder dialog and a clock the test sets by hand. Scan results live in the app's emulator_scan
// cache, keyed by owner id and stamped with the time of the scan, and the card draws its rows from
// there. Imports and exports go through the card's buttons and report by a toast, which the host
// keeps until it is reset or replaced. Changes to the clock, the owner or the running flag take
// effect with the next frame.
TEST(SaveData, EmulatorSavesAreShownByNameAndScannedOnlyWhenDue) {
  QV_NEEDS_STAND_IN_TOOLS();
  DataCardHost c;
  // The four saves cover both roots, roaming and local, and both layouts: the user folder below a
  // folder of zeros, and the user folder directly under save.
  c.emulator_save(c.roaming(), "eden", fs::path("0000000000000000") / "U1");
  c.emulator_save(c.roaming(), "lichii", "U2");
  c.emulator_save(c.local(), "fritchii", fs::path("0000000000000000") / "U3");
  c.emulator_save(c.local(), "yuzu", fs::path("0000000000000000") / "U4");
  c.h.frame();
  for (const char* shown : {"Eden: 1 files, just now", "Lichii: 1 files, just now", "Fritchii: 1 files, just now",
                            "yuzu: 1 files, just now"})
    EXPECT_NE(c.node(gui::Role::Label, shown), nullptr) << shown;
  EXPECT_EQ(c.row_value("Title"), "0100ABCD12340000");
  EXPECT_EQ(c.row_value("Files"), "none yet");
  EXPECT_EQ(c.row_value("Save folder"), c.root.string());
  ASSERT_NE(c.node(gui::Role::Button, "Export…"), nullptr);
  // There is no current save yet, so there is nothing to export, although emulator saves are
  // listed.
  EXPECT_FALSE(c.node(gui::Role::Button, "Export…")->enabled);
  EXPECT_NE(c.node(gui::Role::Button, "Import newest"), nullptr);

  // A save that appears is seen only after more than 5.0 s of input time.
  c.emulator_save(c.roaming(), "citron", fs::path("0000000000000000") / "U5");
  c.now = 5.0;
  c.h.frame();
  EXPECT_EQ(c.node(gui::Role::Label, "citron: 1 files, just now"), nullptr);
  c.now = 5.01;
  c.h.frame();  // scans; the rows show the copy taken after it
  EXPECT_NE(c.node(gui::Role::Label, "citron: 1 files, just now"), nullptr);
  EXPECT_EQ(c.h.app.emulator_scan.last_scan, 5.01);

  // Another owner id scans at once, within the five seconds. One below 2^60
  // is shown and looked for with 16 digits.
  c.owner = 0x0000000012345678;
  c.now = 5.02;
  c.h.frame();
  // The cache now belongs to the new id. The five saves found before sit under the old title id
  // and must not be listed for this one.
  EXPECT_EQ(c.h.app.emulator_scan.key, c.owner);
  EXPECT_EQ(c.row_value("Title"), "0000000012345678");
  EXPECT_TRUE(c.label_starting("No emulator saves for this game were found."));
  EXPECT_EQ(c.node(gui::Role::Button, "Import newest"), nullptr);
  ASSERT_NE(c.node(gui::Role::Button, "Scan again"), nullptr);
  const fs::path small = c.emulator_save(c.roaming(), "yuzu", fs::path("0000000000000000") / "U6");
  EXPECT_EQ(small.filename(), "0000000012345678");
  // Only 0.01 s after the scan at 5.02, so a timed scan is not due and the new folder can be found
  // only because the button ignores the wait.
  c.now = 5.03;
  c.click("Scan again");
  EXPECT_NE(c.node(gui::Role::Label, "yuzu: 1 files, just now"), nullptr);
  EXPECT_EQ(c.h.app.emulator_scan.last_scan, 5.03);

  // The cache outlives the card: a frame without it changes nothing.
  const auto kept = c.h.app.emulator_scan.saves.size();
  EXPECT_EQ(kept, 1u);
  // The last scan was at 5.03, so exactly five seconds later, at 10.03, is still too early and
  // 10.031 is due.
  EXPECT_FALSE(emulator_scan_due(c.h.app.emulator_scan, c.owner, 10.03));
  EXPECT_TRUE(emulator_scan_due(c.h.app.emulator_scan, c.owner, 10.031));
  // A cache that was never filled is due even when key and time are both 0, so the first frame
  // does not mistake its defaults for a finished scan.
  EXPECT_TRUE(emulator_scan_due(EmulatorScanCache{}, 0, 0));
}

// Import buttons stay visible but disabled while the game runs and give the reason on hover.
// Export only reads the save, so it stays available.
TEST(SaveData, ImportsWaitWhileTheGameRunsAndExportStays) {
  QV_NEEDS_STAND_IN_TOOLS();
  DataCardHost c;
  c.emulator_save(c.roaming(), "eden", "U1");
  c.current_save();
  c.running = true;
  c.h.frame();
  for (const char* name : {"Import", "Import newest", "Import from folder…"}) {
    const gui::AccessNode* n = c.node(gui::Role::Button, name);
    ASSERT_NE(n, nullptr) << name;
    EXPECT_FALSE(n->enabled) << name;
    EXPECT_EQ(n->hover, "Close the game first") << name;
  }
  EXPECT_TRUE(c.node(gui::Role::Button, "Export…")->enabled);
  EXPECT_EQ(c.row_value("Files"), "1");

  c.running = false;
  // The host passes the running flag to the app while drawing, so the buttons change only after
  // this frame.
  c.h.frame();
  EXPECT_TRUE(c.node(gui::Role::Button, "Import")->enabled);
  EXPECT_EQ(c.node(gui::Role::Button, "Import newest")->hover, "Imports the most recently written emulator save above");
}

// The card exports into a folder named after the title id inside the chosen one. Three choices are
// tried: one where that folder exists, one inside the save itself, and an empty one.
TEST(SaveData, ExportGoesOnlyIntoAFolderItMakes) {
  QV_NEEDS_STAND_IN_TOOLS();
  DataCardHost c;
  c.current_save("old");
  c.current_save("second", 4);
  const fs::path chosen = c.h.env.root() / "out";
  const fs::path target = chosen / "0100ABCD12340000";
  write_file(target / "keep", "mine");
  c.h.stand_in("zenity", chosen.string() + "\n");
  c.h.frame();
  c.click("Export…");
  ASSERT_TRUE(c.toast);
  EXPECT_EQ(c.toast->first, "Export failed: " + target.string() + " already exists; choose an empty folder");
  EXPECT_EQ(c.toast->second, Tone::Error);
  // The file that was already there is still the only one, so the refused export mixed nothing
  // into the folder.
  EXPECT_EQ(list_tree_files(target), std::vector<fs::path>{target / "keep"});
  const auto runs = c.h.runs();
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.back().argv.back(), "--title=Choose a folder to export the save into");

  // A target inside the current save is refused, and nothing is left there.
  c.toast.reset();
  // Choosing the save's own account folder would put the copy inside the tree being copied.
  c.h.stand_in("zenity", c.account().string() + "\n");
  c.click("Export…");
  ASSERT_TRUE(c.toast);
  EXPECT_TRUE(c.toast->first.starts_with("Export failed: copying ")) << c.toast->first;
  EXPECT_TRUE(c.toast->first.ends_with("the destination lies inside the source")) << c.toast->first;
  EXPECT_FALSE(fs::exists(c.account() / "0100ABCD12340000"));
  // The two slots written at the start, and no leftovers from the refused copy.
  EXPECT_EQ(list_tree_files(c.account()).size(), 2u);

  const fs::path empty = c.h.env.root() / "empty";
  fs::create_directories(empty);
  // Cleared so that the next check cannot be satisfied by the toast of the export before it.
  c.toast.reset();
  c.h.stand_in("zenity", empty.string() + "\n");
  c.click("Export…");
  ASSERT_TRUE(c.toast);
  EXPECT_EQ(c.toast->first, "Exported 2 save files to " + (empty / "0100ABCD12340000").string());
  EXPECT_EQ(c.toast->second, Tone::Success);

  // Nothing to export once the save is empty.
  fs::remove_all(c.account());
  // Called directly, because the card disables its Export button when there is no save.
  EXPECT_EQ(export_current_save(c.root, c.owner, empty).first,
            "Export failed: there is no Tarnwick save to export yet");
}

// Known lowercase folder names get a capital; other names, yuzu among them, are shown exactly as
// the folder spells them.
TEST(SaveData, ShownNames) {
  const std::pair<std::string_view, std::string_view> names[] = {
      {"eden", "Eden"}, {"lichii", "Lichii"}, {"fritchii", "Fritchii"}, {"yuzu", "yuzu"}, {"Eden", "Eden"},
      {"Ryujinx-yuzu", "Ryujinx-yuzu"}};
  for (const auto& [name, shown] : names) EXPECT_EQ(shown_emulator_name(name), shown) << name;
}

}  // namespace
}  // namespace tarnwick

// The Game Setup page's cards as a user meets them: the game data row and its
// dialogs, the folder check's progress, the validation rows, the decoded
// module, the ExeFS modules, the language, the budgets and the engine folder.

#include <cmath>

#include <gtest/gtest.h>

#include "apps/tarnwick/pages/tests/card_host.h"
#include "tarnwick/pages/setup.h"
#include "tarnwick/pages/update_explainer.h"
#include "tarnwick/widgets/buttons.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/command_output.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using gui::Role;
namespace fs = std::filesystem;

constexpr std::string_view kGameHint =
    "your .nx archive, .nup dump, .nsp package, .xci game card, or a folder with exefs and romfs";

// The router's step for the "Game data" card: a change starts the folder check.
struct GameDataHost : CardHost {
  // Counts the draws in which the section reported a change, so a test can tell one report from a
  // repeated one.
  int changes = 0;
  // The callback captures `this` while the base is still being built, and `changes` is initialised
  // only after CardHost's constructor returns, so the callback must not run before then. The
  // captured pointer also ties the callback to this very object.
  GameDataHost()
      : CardHost([this](LauncherApp& a, const Palette& p, WidgetServices& s) {
          // The section's return value is the only trigger: one true result gives one count and
          // one Detect start, in the same draw.
          if (setup_game_data_section("Game data", p, a, s)) {
            ++changes;
            start_app_task(a, TaskKind::Detect);
          }
        }) {}
};

// The controls must come from the first Detect slot that is still running, not from the first slot
// in the list. A running slot disables "Detect again" and offers "Cancel"; whether a total is
// known decides between the spinner and the bar.
TEST(GameDataCard, DetectControlsFollowTheFirstRunningDetect) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<bool, uint64_t>> slots;  // (finished, progress_total), in list order
    uint64_t done;
    bool detect_enabled, cancel, spinner, bar;
    std::string_view progress_text;
  };
  // In the last case the finished slot holds 1 of 999 and must be passed over. The running one
  // holds 536870912 of 3221225472 bytes, which is 512 MB of 3.0 GB in steps of 1024. A total of 0
  // means there is no fraction to draw, so the Busy spinner takes the bar's place.
  const Case cases[] = {
      {"no task ever ran", {}, 0, true, false, false, false, ""},
      {"no transfer yet", {{false, 0}}, 0, false, true, true, false, ""},
      {"the second slot runs", {{true, 999}, {false, 3221225472}}, 536870912, false, true, false, true,
       "512 MB of 3.0 GB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GameDataHost h;
    for (auto [finished, total] : c.slots)
      h.add_task(TaskKind::Detect, finished, [&](TaskState& s) {
        s.progress_total = total;
        // A finished slot gets a count of its own, so reading the wrong slot would show up in the
        // progress text.
        s.progress_done = finished ? 1 : c.done;
        s.current = "Unpacking";
      });
    h.frame();
    h.frame();
    ASSERT_NE(h.node(Role::Button, "Detect again"), nullptr);
    EXPECT_EQ(h.node(Role::Button, "Detect again")->enabled, c.detect_enabled);
    EXPECT_EQ(h.node(Role::Button, "Cancel") != nullptr, c.cancel);
    EXPECT_EQ(h.node(Role::ProgressBar, "Busy") != nullptr, c.spinner);
    EXPECT_EQ(h.node(Role::ProgressBar, "Progress") != nullptr, c.bar);
    if (c.bar) {
      EXPECT_NE(h.node(Role::Label, "Unpacking"), nullptr);
    }
    if (!c.progress_text.empty()) {
      EXPECT_NE(h.node(Role::Label, c.progress_text), nullptr);
    }
  }
}

// The unit changes at exactly 1024 MB. One byte less, 1073741823, stays in MB and rounds up to
// "1024 MB", while 1073741824 reads "1.0 GB". Megabytes have no decimals, gigabytes have one:
// 1181116006 / 1073741824 is 1.1.
TEST(GameDataCard, ByteSizes) {
  const std::pair<uint64_t, std::string_view> cases[] = {
      {0, "0 MB"},           {536870912, "512 MB"},       {1073741823, "1024 MB"},
      {1073741824, "1.0 GB"}, {3221225472, "3.0 GB"},      {1181116006, "1.1 GB"},
  };
  for (auto [bytes, text] : cases) EXPECT_EQ(byte_size_text(bytes), text) << bytes;
}

// The click only files a StopTask request for Detect in pending_confirm. The task's cancel flag
// stays clear and the task keeps running until something acts on that request.
TEST(GameDataCard, CancelOnlyAsksForConfirmation) {
  GameDataHost h;
  auto state = h.add_task(TaskKind::Detect, false);
  h.frame();
  h.click(Role::Button, "Cancel");
  ASSERT_TRUE(h.app.pending_confirm);
  EXPECT_EQ(h.app.pending_confirm->action, ConfirmAction::StopTask);
  EXPECT_EQ(h.app.pending_confirm->kind, TaskKind::Detect);
  EXPECT_FALSE(*h.app.tasks.front().cancel);
  EXPECT_FALSE(state->state.finished);
  EXPECT_EQ(h.changes, 0);
}

TEST(GameDataCard, TheCheckStartsWhenTheUserLeavesTheField) {
  // Declared before the host, so it is destroyed after it and is still there while the host shuts
  // down.
  RecordingBodies bodies{TaskKind::Detect};
  GameDataHost h;
  h.frame();
  // Copied by value, so it does not depend on a tree that later frames draw anew.
  const gui::AccessNode field = *h.node(Role::TextField, "Game data");
  h.press(field);
  // ImGui queues the characters and hands them to the focused field at the next frame, so the
  // config cannot change before frame() runs.
  ImGui::GetIO().AddInputCharactersUTF8("/games/dump.nsp");
  h.frame();
  h.frame();
  EXPECT_EQ(h.app.config.paths.game_root, "/games/dump.nsp");
  // The text reaches the config while it is being typed, but the section reports a change only
  // once the field loses focus. Otherwise a check would start on half a path.
  EXPECT_EQ(h.changes, 0) << "typing starts nothing";
  EXPECT_TRUE(bodies.taken().empty());
  h.host->click(700, 1300, [&] { h.draw(); });  // somewhere else on the page
  EXPECT_EQ(h.changes, 1);
  EXPECT_EQ(bodies.taken(), std::vector<TaskKind>{TaskKind::Detect});
  // Leaving the field untouched counts too.
  h.press(*h.node(Role::TextField, "Game data"));
  // The second visit types nothing, yet leaving the field reports a change again, so the same path
  // is checked a second time.
  h.host->click(700, 1300, [&] { h.draw(); });
  EXPECT_EQ(h.changes, 2);
  EXPECT_EQ(h.app.config.paths.game_root, "/games/dump.nsp");
}

// Follows a dialog from its button to the config and the check, then compares the exact arguments
// each picker mode gives zenity.
TEST(GameDataCard, DialogsReplaceTheLocationAndStartTheCheckInTheSameFrame) {
  QV_NEEDS_STAND_IN_TOOLS();
  RecordingBodies bodies{TaskKind::Detect};
  GameDataHost h;
  h.frame();
  h.stand_in("zenity", "/games/My Game.nsp\n");
  h.click(Role::Button, "Choose package\u2026");
  EXPECT_EQ(h.app.config.paths.game_root, "/games/My Game.nsp");  // the final line break cut
  // click() draws the frames itself, so the new path, the report and the started check are all in
  // place when it returns.
  EXPECT_EQ(h.changes, 1);
  EXPECT_EQ(bodies.taken().size(), 1u);
  // Closed without a choice: nothing changes.
  h.stand_in("zenity", "", 1);
  // zenity prints nothing and exits with 1 when it is dismissed. The earlier path has to survive
  // that, and no second check may start.
  h.click(Role::Button, "Folder\u2026");
  EXPECT_EQ(h.app.config.paths.game_root, "/games/My Game.nsp");
  EXPECT_EQ(h.changes, 1);
  // Every mode asks for what it takes, as one argument each.
  h.click(Role::Button, "Individual locations");
  ASSERT_NE(h.node(Role::TextField, "control.nacp"), nullptr);
  // The rows' "Browse…" buttons in the order drawn: ExeFS, RomFS, Add-on content, control.nacp, Decoded module.
  std::vector<gui::AccessNode> browse;
  // All five buttons have the same name, so a lookup by name could not tell them apart; only their
  // order in the tree does. The nodes are copied because frames are drawn between their uses.
  for (const auto& n : h.nodes())
    if (n.role == Role::Button && n.name == "Browse\u2026") browse.push_back(n);
  ASSERT_EQ(browse.size(), 5u);
  // One row of each kind: index 0 is ExeFS, which takes a folder, and index 3 is control.nacp,
  // which takes a file.
  for (size_t i : {size_t(0), size_t(3)}) {
    ASSERT_TRUE(h.host->context().tree().request_for(browse[i]));
    h.frame();
    h.frame();
  }
  const auto runs = h.runs();
  // The package dialog, the dismissed folder dialog and two Browse buttons make four runs,
  // recorded in the order they were started.
  ASSERT_EQ(runs.size(), 4u);
  using Argv = std::vector<std::string>;
  // The filter holds spaces, a bar and asterisks but must arrive as one argument, with no shell
  // splitting or expanding it.
  EXPECT_EQ(runs[0].argv,
            (Argv{"zenity", "--file-selection", "--file-filter=Game package (.nx, .nup, .nsp, .xci) | *.nx *.nup *.nsp *.xci"}));
  EXPECT_EQ(runs[1].argv, (Argv{"zenity", "--file-selection", "--directory"}));
  EXPECT_EQ(runs[2].argv, (Argv{"zenity", "--file-selection", "--directory"}));                          // ExeFS: Folder
  EXPECT_EQ(runs[3].argv, (Argv{"zenity", "--file-selection", "--file-filter=control.nacp | *.nacp"}));  // NacpFile
}

// A dialog that hands back a path that is not valid text.
class OddPathServices final : public WidgetServices {
 public:
  void show_toast(std::string, Tone) override {}
  qv::Result<void> run_install_script(std::string_view) override { return {}; }
  std::optional<fs::path> choose_file(std::string_view, std::span<const std::string_view>, std::string_view,
                                      const fs::path&) override {
    // The byte 0xff never occurs in valid UTF-8, and a POSIX path keeps it as it is. The hex
    // escape ends at the dot, since a dot is not a hex digit.
    return fs::path("/games/caf\xff.nx");
  }
  std::optional<fs::path> choose_folder(std::string_view) override { return std::nullopt; }
  std::optional<fs::path> choose_save_file(std::string_view, std::string_view) override { return std::nullopt; }
  void open_url(std::string_view) override {}
};

// The picker is called with `odd` in place of the host's own services, so its dialog result is
// fixed. The path goes into a text setting, so each invalid byte has to be replaced first: the
// single 0xff becomes one U+FFFD and the rest of the name is kept.
TEST(GameDataCard, AChosenPathThatIsNotTextGetsReplacementCharacters) {
  QV_NEEDS_POSIX_TOOLS();
  OddPathServices odd;
  // The callback captures these locals by reference, so they are declared before the host and
  // outlive it.
  std::string location;
  bool changed = false;
  CardHost h([&](LauncherApp&, const Palette& p, WidgetServices&) {
    game_path_picker(PickerMode::PackageOrFolder, changed, location, kGameHint, p, odd, "Game data");
  });
  h.frame();
  h.click(Role::Button, "Choose package\u2026");
  EXPECT_EQ(location, "/games/caf\uFFFD.nx");
  EXPECT_TRUE(changed);
}

// The placeholder line appears only while the list of checks is empty. With checks present, each
// status maps to one tone, Ok to Success and the other three to the tone of the same name.
TEST(ValidationCard, RowsTakeTheToneOfTheirStatus) {
  CardHost empty([](LauncherApp& a, const Palette& p, WidgetServices&) {
    validation_card("Validation", p, a.game_report.checks);
  });
  empty.frame();
  EXPECT_NE(empty.node(Role::Label, "No game folder chosen yet."), nullptr);

  CardHost h([](LauncherApp& a, const Palette& p, WidgetServices&) { validation_card("Validation", p, a.game_report.checks); });
  h.app.game_report.checks = {{"ExeFS", "found", CheckStatus::Ok},
                              {"Add-on content", "none", CheckStatus::Info},
                              {"RomFS", "older dump", CheckStatus::Warning},
                              {"Game file", "unreadable", CheckStatus::Error}};
  h.frame();
  EXPECT_EQ(h.node(Role::Label, "No game folder chosen yet."), nullptr);
  const std::pair<std::string_view, std::string_view> tones[] = {
      {"ExeFS", "Success"}, {"Add-on content", "Info"}, {"RomFS", "Warning"}, {"Game file", "Error"}};
  for (auto [row, tone] : tones) EXPECT_EQ(h.tone_of(Role::Row, row), tone) << row;
  EXPECT_EQ(h.node(Role::Row, "RomFS")->value, "older dump");
}

// The button looks at the running tasks on every frame: an unfinished Repair disables it, and
// marking that task finished enables it again with no other event. While it is disabled, the hover
// text must mention ravk.ini.
TEST(GameFolderCheckCard, DisabledWhileARepairRuns) {
  CardHost h([](LauncherApp& a, const Palette& p, WidgetServices&) { game_folder_check_card("Game folder check", p, a); });
  auto repair = h.add_task(TaskKind::Repair, false);
  h.frame();
  EXPECT_FALSE(h.node(Role::Button, "Check my game folder")->enabled);
  EXPECT_NE(h.node(Role::Button, "Check my game folder")->hover.find("ravk.ini"), std::string::npos);
  repair->state.finished = true;
  h.frame();
  EXPECT_TRUE(h.node(Role::Button, "Check my game folder")->enabled);
}

// A fact that is not set has no row at all, not an empty one. First only RomFS is set, so Name and
// Add-on content must be missing; then the title and the add-on facts are filled in and their rows
// appear on the next frame.
TEST(TitleCard, ShowsOnlyTheFactsThatAreSet) {
  CardHost h([](LauncherApp& a, const Palette& p, WidgetServices&) { title_and_decode_row(p, a); });
  h.app.game_report.romfs = fs::path("/games/romfs");
  h.frame();
  EXPECT_NE(h.node(Role::Row, "RomFS"), nullptr);
  EXPECT_EQ(h.node(Role::Row, "Name"), nullptr);
  EXPECT_EQ(h.node(Role::Row, "Add-on content"), nullptr);
  h.app.game_report.title = GameTitle{"Tarnwick Tales", "1.2.0"};
  h.app.game_report.addon_folder = fs::path("/games/dlc");
  // Two ids give the "2 pack(s)" in the row, followed by the folder they were found in.
  h.app.game_report.addon_packs = {"0100000000001001", "0100000000001002"};
  h.frame();
  EXPECT_EQ(h.node(Role::Row, "Name")->value, "Tarnwick Tales");
  EXPECT_EQ(h.node(Role::Row, "Display version")->value, "1.2.0");
  EXPECT_EQ(h.node(Role::Row, "Add-on content")->value, "2 pack(s) \u2014 " + path_display("/games/dlc"));
  // Both columns are cards of the row, side by side.
  const auto* title = h.node(Role::Label, "TITLE");
  const auto* decoded = h.node(Role::Label, "DECODED MODULE");
  ASSERT_TRUE(title && decoded);
  // Side by side means that the left heading ends before the right one begins and both share a top
  // edge.
  EXPECT_LT(title->rect.right, decoded->rect.left);
  EXPECT_FLOAT_EQ(title->rect.top, decoded->rect.top);
}

// Only equal sizes count as a success. A segment with no file reads "missing", and one whose
// header gives no size is an Error too, although its own size is known.
TEST(DecodeModuleCard, SegmentRowsAndTheButton) {
  struct Case {
    std::optional<uint64_t> actual;
    std::optional<uint32_t> expected;
    std::string_view detail, tone;
  };
  const Case cases[] = {
      {std::nullopt, 100, "missing", "Error"},
      {1234567, 1234567, "1,234,567 bytes, matches the header", "Success"},
      {1234567, 1234560, "1,234,567 bytes, header declares 1,234,560", "Error"},
      {1234567, std::nullopt, "1,234,567 bytes, no header to compare", "Error"},
  };
  for (const Case& c : cases) {
    CardHost h([](LauncherApp& a, const Palette& p, WidgetServices&) { decode_module_card("Decoded module", p, a); });
    // Only the text segment varies. The other two always match, so the row under test is the only
    // one that can fail.
    h.app.game_report.segment_checks = {{c.actual, c.expected, "text"}, {4, 4, "rodata"}, {8, 8, "data"}};
    h.app.game_report.decoded = fs::path("/work/decoded/main");
    h.frame();
    EXPECT_EQ(h.node(Role::Row, "text")->value, c.detail);
    EXPECT_EQ(h.tone_of(Role::Row, "text"), c.tone) << c.detail;
    EXPECT_NE(h.node(Role::Button, "Decode again"), nullptr);
  }
  // A host with an empty report: nothing decoded and no ExeFS, so the button has its first-time
  // name and is disabled.
  CardHost h([](LauncherApp& a, const Palette& p, WidgetServices&) { decode_module_card("Decoded module", p, a); });
  h.frame();
  EXPECT_NE(h.node(Role::Label, "The main module has not been decoded."), nullptr);
  const auto* decode = h.node(Role::Button, "Decode main module");
  ASSERT_NE(decode, nullptr);
  EXPECT_FALSE(decode->enabled) << "no ExeFS location";
  // The hover names the real work folder, not a Windows one.
  EXPECT_NE(decode->hover.find(path_display(*h.app.data_dir / "work")), std::string::npos) << decode->hover;
  EXPECT_EQ(decode->hover.find("%APPDATA%"), std::string::npos);
  // An ExeFS location is enough to enable the button, and a running Decode disables it again, so a
  // second decode cannot be started over the first.
  h.app.game_report.exefs = fs::path("/games/exefs");
  h.frame();
  EXPECT_TRUE(h.node(Role::Button, "Decode main module")->enabled);
  h.add_task(TaskKind::Decode, false);
  h.frame();
  EXPECT_FALSE(h.node(Role::Button, "Decode main module")->enabled) << "a decode runs";
}

// The image size is the sum of all four parts, including bss: 1048576 + 524288 + 262144 + 262144 =
// 2097152 bytes, or 2.0 MiB. The three segment codecs are joined in order, which gives "rude + lz4
// + none" for main.
TEST(ExecutableModulesCard, BadgesAndImageSizes) {
  qv::format::ExefsDir dir;
  // Builds a module with only its text size set; the other sizes of main are filled in below.
  auto module = [](std::string file, std::array<std::string, 3> codecs, uint32_t text = 0) {
    qv::format::ExefsModule m;
    m.file_name = std::move(file);
    m.module_name = m.file_name + "-module";
    m.segment_codecs = std::move(codecs);
    m.text_size = text;
    return m;
  };
  dir.modules = {module("main", {"rude", "lz4", "none"}, 1048576), module("sdk", {"lz4", "lz4", "lz4"}),
                 module("subsdk0", {"none", "rude", "none"})};
  dir.modules[0].rodata_size = 524288;
  dir.modules[0].data_size = 262144;
  dir.modules[0].bss_size = 262144;
  CardHost h([&](LauncherApp&, const Palette& p, WidgetServices&) { executable_modules_card("Executable modules", p, dir); });
  h.frame();
  const std::tuple<std::string_view, std::string_view, std::string_view> badges[] = {
      {"game code", "Info", "main"}, {"SDK / library", "Plain", "sdk"}, {"RUDE", "Warning", "subsdk0"}};
  // Badges are found by their own text, so `file` only labels a failure and does not tie a badge
  // to a row.
  for (auto [badge, tone, file] : badges) {
    ASSERT_NE(h.node(Role::Badge, badge), nullptr) << file;
    EXPECT_EQ(h.tone_of(Role::Badge, badge), tone) << file;
  }
  EXPECT_NE(h.node(Role::Label, "2.0 MiB"), nullptr);
  EXPECT_NE(h.node(Role::Label, "rude + lz4 + none"), nullptr);
  for (std::string_view head : {"File", "Module", "Compression", "Image size", "Status"})
    EXPECT_NE(h.node(Role::Label, head), nullptr) << head;
}

// Codes are compared exactly: "en-us" does not match the listed "en-US", so the list shows Custom
// and marks no option as selected. Opening the list must not rewrite the stored code; only a pick
// does.
TEST(ProfileAndRegion, AnUnlistedLanguageIsCustomAndKeptUntilAnotherIsPicked) {
  CardHost h([](LauncherApp& a, const Palette& p, WidgetServices&) {
    profile_and_region_card("Profile and region", p, a.config.system.language, a.config.system.user_name);
  });
  h.app.config.system.language = "en-us";
  h.frame();
  EXPECT_EQ(h.node(Role::Button, "Language")->value, "Custom");
  h.click(Role::Button, "Language");
  size_t options = 0;
  for (const auto& n : h.nodes()) options += n.role == Role::Option;
  EXPECT_EQ(options, 12u);
  EXPECT_EQ(h.app.config.system.language, "en-us");
  ASSERT_NE(h.node(Role::Option, "English (US)  (en-US)"), nullptr);
  EXPECT_FALSE(h.node(Role::Option, "English (US)  (en-US)")->selected);
  h.click(Role::Option, "\u65e5\u672c\u8a9e  (ja)");
  EXPECT_EQ(h.app.config.system.language, "ja");
  h.frame();
  // The closed list shows the language name alone, while its option also carries the code in
  // brackets.
  EXPECT_EQ(h.node(Role::Button, "Language")->value, "\u65e5\u672c\u8a9e");
  // The profile name is written as it is typed.
  h.press(*h.node(Role::TextField, "Profile name"));
  ImGui::GetIO().AddInputCharactersUTF8("2");
  h.frame();
  // The typed character lands behind the name that was already there, Player, instead of replacing
  // it.
  EXPECT_EQ(h.app.config.system.user_name, "Player2");
}

// Slider floats become whole counts by rounding to nearest: 1.6 gives 2 and 2.49 gives 2. Negative
// values and NaN give 0, and 1e30 stops at UINT64_MAX, because C++ leaves the conversion of an
// out-of-range float to an integer undefined.
TEST(RuntimeCard, SlidersStoreWholeCountsAndTheirTopEnds) {
  const std::pair<float, uint64_t> counts[] = {
      {1.6f, 2}, {2.0f, 2}, {2.49f, 2}, {-3.0f, 0}, {NAN, 0}, {1e30f, UINT64_MAX}, {0.4f, 0}};
  for (auto [value, count] : counts) EXPECT_EQ(slider_count(value), count) << value;

  CardHost h([](LauncherApp& a, const Palette& p, WidgetServices&) {
    runtime_card("Runtime", p, a.config.runtime.max_steps, a.config.runtime.heap_mib);
  });
  // The slider works in millions and shows no decimals, so 1500000 steps read "1 M", cut down and
  // not rounded up.
  h.app.config.runtime.max_steps = 1500000;
  h.frame();
  EXPECT_EQ(h.node(Role::Slider, "Instruction budget")->value, "1 M");
  EXPECT_EQ(h.node(Role::Slider, "Guest heap")->value, "4096 MiB");
  // Pressed at a tenth of the logarithmic track: 2 M.
  const gui::AccessNode budget = *h.node(Role::Slider, "Instruction budget");
  const float text_w = slider_value_width(1, 2000, 0, " M");  // the range's column, wider than "1 M"
  // The track ends before the column that holds the value text, so that width has to come off
  // before a position can be worked out.
  const float left = budget.rect.left + 2, right = budget.rect.right - text_w - 12;
  // On a logarithmic track from 1 to 2000, a value v sits at log(v) / log(2000). For 2 that is
  // 0.693 / 7.601, about 0.091 of the way along.
  const float at = left + (right - left) * std::log(2.0f) / std::log(2000.0f);
  h.host->click(at, (budget.rect.top + budget.rect.bottom) / 2, [&] { h.draw(); });
  EXPECT_EQ(h.app.config.runtime.max_steps, 2000000u);
  for (std::string_view name : {"Instruction budget", "Guest heap"}) {
    const gui::AccessNode n = *h.node(Role::Slider, name);
    // One pixel inside the widget's right edge lies beyond the track, over the value column. The
    // sliders must clamp there to their top ends: 2000 M, stored as 2000000000, and 8192 MiB.
    h.host->click(n.rect.right - 1, (n.rect.top + n.rect.bottom) / 2, [&] { h.draw(); });
  }
  EXPECT_EQ(h.app.config.runtime.max_steps, 2000000000u);
  EXPECT_EQ(h.app.config.runtime.heap_mib, 8192u);
}

// Takes the card from no engine, through a folder without one, to a found engine that can be
// opened. "Open folder" is missing while there is nothing to open.
TEST(EngineFolderCard, FindsChoosesAndOpensTheEngine) {
  QV_NEEDS_STAND_IN_TOOLS();
  CardHost h([](LauncherApp& a, const Palette& p, WidgetServices& s) { engine_folder_card("Engine folder", p, a, s); });
  h.frame();
  EXPECT_EQ(h.node(Role::Row, "Engine")->value, "not found");
  EXPECT_EQ(h.node(Role::Button, "Open folder"), nullptr);

  // A folder that holds no engine: its message as an Error toast.
  const fs::path empty = h.env.root() / "nothing here";
  fs::create_directories(empty);
  h.stand_in("zenity", empty.string() + "\n");
  h.click(Role::Button, "Use another engine folder\u2026");
  ASSERT_EQ(h.app.toasts.size(), 1u);
  EXPECT_EQ(h.app.toasts.back().tone, Tone::Error);
  EXPECT_EQ(h.runs().back().argv, (std::vector<std::string>{"zenity", "--file-selection", "--directory",
                                                            "--title=Choose an engine folder (engine\\ravk-recomp)"}));

  // The engine lies two levels below the folder chosen next, so the search has to go down to
  // engine/ravk-recomp, and the card must show that inner path and not the chosen one.
  const fs::path engine = make_stand_in_engine(h.env.root() / "old copy" / "engine" / "ravk-recomp");
  h.stand_in("zenity", (h.env.root() / "old copy").string() + "\n");
  h.click(Role::Button, "Use another engine folder\u2026");
  // Toasts pile up across the test, so the new one is the second and is read from the back.
  ASSERT_EQ(h.app.toasts.size(), 2u);
  EXPECT_EQ(h.app.toasts.back().tone, Tone::Success);
  EXPECT_EQ(h.app.toasts.back().text, "Using the engine in " + path_display(engine));
  h.frame();
  EXPECT_EQ(h.node(Role::Row, "Engine")->value, path_display(engine));

  h.stand_in("xdg-open");
  const size_t before = h.runs().size();
  h.click(Role::Button, "Open folder");
  // Earlier dialogs are in the same record, so the wait is for one run more than before. The
  // engine path contains a space and must still arrive as one argument.
  const auto runs = h.wait_for_runs(before + 1);
  ASSERT_EQ(runs.size(), before + 1);
  EXPECT_EQ(runs.back().program, "xdg-open");
  EXPECT_EQ(runs.back().argv, (std::vector<std::string>{"xdg-open", engine.string()}));
}

TEST(SaveDataNote, PointsAtTheSavesPage) {
  CardHost h([](LauncherApp&, const Palette& p, WidgetServices&) { save_data_note("Save data", p); });
  h.frame();
  EXPECT_NE(h.node(Role::Label, "Importing, save profiles and the save editor are on the Saves page."), nullptr);
}

}  // namespace

namespace {

// Every character the language names, the step glyphs and the pages' symbols
// use is baked in the faces that draw them, and not as the fallback glyph.
TEST(PageFonts, TheLanguageNamesAndStepGlyphsAreBaked) {
#ifdef _WIN32
  GTEST_SKIP() << "the CJK face is the system's own there";
#endif
  using namespace tarnwick;
  // Draws nothing: the host and its frame are only there to give the test a toolkit with its
  // fonts.
  test::CardHost h([](LauncherApp&, const Palette&, WidgetServices&) {});
  h.frame();
  std::string texts = "\u25b6\u25cb\u25cc\u25cf\u2715\u25c6\u2197\u2665";
  for (const LanguageRow& row : language_table) texts += row.label;
  // Each family is checked at one size, 15 for Proportional and 14 for Semibold, against the whole
  // text.
  for (gui::Family family : {gui::Family::Proportional, gui::Family::Semibold}) {
    ImFont* font = ui::font(family, family == gui::Family::Proportional ? 15.0f : 14.0f);
    for (const char* s = texts.data(); s < texts.data() + texts.size();) {
      unsigned int c = 0;
      // Returns the number of bytes the character took, so `s` moves on by whole characters and
      // not by bytes.
      s += ImTextCharFromUtf8(&c, s, texts.data() + texts.size());
      // A plain glyph lookup would return the fallback glyph for a missing character and hide the
      // gap; this one returns null.
      EXPECT_NE(font->FindGlyphNoFallback(ImWchar(c)), nullptr) << std::hex << c;
    }
  }
  // Nothing more than the listed characters beyond the base ranges: no whole CJK block.
  EXPECT_EQ(ui::font(gui::Family::Proportional, 13.0f)->FindGlyphNoFallback(ImWchar(0x4E00)), nullptr);
}

TEST(UpdatingDrawer, FourParagraphsAndTheFoldersFound) {
  CardHost h([](LauncherApp&, const Palette& p, WidgetServices&) {
    // The drawer takes its open flag by reference, so the flag must keep its value from one frame
    // to the next; a plain local would be set to true again on each draw.
    static bool open = true;
    update_explainer_drawer(open, p, "Updating Tarnwick", "what to keep, and why nothing is rebuilt");
  });
  h.frame();
  EXPECT_EQ(h.node(Role::Label, "The update explainer is not available in this build yet."), nullptr);
  // Built with the same constant for this platform, so that each paragraph can be looked up as a
  // label by its full text.
  const std::vector<std::string> paragraphs = update_explainer_paragraphs(kUpdatesInPlace);
  ASSERT_EQ(paragraphs.size(), 4u);
  for (size_t i = 0; i < paragraphs.size(); ++i) {
    EXPECT_TRUE(paragraphs[i].starts_with(fmt::format("{}. ", i + 1))) << paragraphs[i];
    EXPECT_NE(h.node(Role::Label, paragraphs[i]), nullptr) << paragraphs[i];
  }
  const gui::AccessNode* data = h.node(Role::Row, "This copy keeps settings and saves in");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->value, path_display(*data_dir()));
  EXPECT_EQ(h.node(Role::Row, "The engine and its build"), nullptr) << "no engine folder here: the row is left out";
}

// The argument picks the way of updating, so both texts can be checked on one system. The path
// separator follows the system the test is built for, which is why those checks sit behind the
// platform switch.
TEST(UpdatingDrawer, PathsUseThisSystemsSeparatorAndItsWayOfUpdating) {
  const std::vector<std::string> windows = update_explainer_paragraphs(true);
  const std::vector<std::string> here = update_explainer_paragraphs(false);
  EXPECT_TRUE(windows[0].starts_with("1. Press Update now on Overview, or Download and install on About > Updates."));
  EXPECT_TRUE(here[0].starts_with("1. This launcher does not replace itself")) << here[0];
  EXPECT_EQ(here[0].find("Update now"), std::string::npos);
#ifndef _WIN32
  EXPECT_NE(here[1].find("copy data/ and engine/ into a new one"), std::string::npos) << here[1];
  EXPECT_TRUE(here[3].ends_with("written to logs/update.log.")) << here[3];
  for (const auto& text : here) EXPECT_EQ(text.find('\\'), std::string::npos) << text;
#else
  EXPECT_TRUE(windows[3].ends_with("written to logs\\update.log.")) << windows[3];
#endif
}

}  // namespace

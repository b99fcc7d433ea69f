// The Graphics page's Upscaler files and ReShade drawers over real folders:
// vendor rows and links from upscaler trees, the drawer's first open state,
// the setup guide, adoption in the click; ReShade's flags from a test
// ProgramData, its header and paragraph tables, the preset row, and the setup
// flow with a recording setup program.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "apps/tarnwick/pages/tests/routed_page_host.h"
#include "qv-core/bytes.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/pages/reshade_drawer.h"
#include "tarnwick/pages/upscaler_drawer.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/env_vars.h"
#include "tests/support/stand_ins.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using gui::Role;
namespace fs = std::filesystem;

// With these two files the FSR row counts as found but stays at Warning. It needs
// amd_fidelityfx_vk.dll as well to reach Success, which is why the tests add that file separately.
const std::vector<std::string> kFsrV2 = {"amd_fidelityfx_loader_vk.dll", "amd_fidelityfx_upscaler_vk.dll"};
const std::vector<std::string> kStreamline = {"sl.interposer.dll", "sl.common.dll", "sl.dlss.dll", "nvngx_dlss.dll"};
// Added to the four Streamline files, these turn that row from Warning to Success.
const std::vector<std::string> kDlssFrameGen = {"sl.dlss_g.dll", "sl.reflex.dll", "sl.pcl.dll", "nvngx_dlssg.dll",
                                                "NvLowLatencyVk.dll"};

// Starts on the Graphics page in Advanced mode, with the upscaler folder under the fixture's own
// per-user folder. The helpers are const, so the table cases can fill the folders through a const
// reference.
struct GraphicsDrawers : RoutedPage {
  qv::test::EnvVars env_vars;
  GraphicsDrawers() : RoutedPage(Page::Graphics) { app.config.interface_mode = InterfaceMode::Advanced; }
  fs::path upscalers() const { return per_user() / "play" / "upscalers"; }
  // The files hold the text "dll" and are no real libraries, so what these tests see depends on
  // names and places, not on content.
  void put(const fs::path& folder, const std::vector<std::string>& files) const {
    for (const auto& f : files) qv::test::write_file(folder / f, "dll");
  }
};

// Checks each folder tree at three levels: the counted inputs, the vendor rows made from them, and
// the drawer as drawn. A failure therefore shows where the wrong answer first appears.
TEST(UpscalerDrawer, RowsAndLinksOverUpscalerTrees) {
  // The tones and links stand in row order: FSR, Streamline, XeSS. A row can be found and still
  // carry a link, as FSR does when its frame generation is missing, so found is not the number of
  // Success rows.
  struct Case {
    std::string_view name;
    void (*fill)(const GraphicsDrawers&);
    std::array<Tone, 3> tones;
    std::array<std::string_view, 3> links;  // empty: none
    int found;
  } cases[] = {
      {"nothing", [](const GraphicsDrawers&) {}, {Tone::Error, Tone::Error, Tone::Error},
       {"Get FSR SDK", "Get Streamline", "Get XeSS SDK"}, 0},
      {"FSR without its frame generation",
       [](const GraphicsDrawers& d) { d.put(d.upscalers() / "fsr", kFsrV2); },
       {Tone::Warning, Tone::Error, Tone::Error}, {"Get FSR v1.1.4", "Get Streamline", "Get XeSS SDK"}, 1},
      {"a folder named like the frame generation file",
       [](const GraphicsDrawers& d) {
         // The folder bears the right name but is not a file, so the expected result is the same
         // as in the case before: Warning, and one found.
         d.put(d.upscalers() / "fsr", kFsrV2);
         fs::create_directories(d.upscalers() / "fsr" / "amd_fidelityfx_vk.dll");
       },
       {Tone::Warning, Tone::Error, Tone::Error}, {"Get FSR v1.1.4", "Get Streamline", "Get XeSS SDK"}, 1},
      {"Streamline without its frame generation",
       [](const GraphicsDrawers& d) { d.put(d.upscalers() / "streamline", kStreamline); },
       {Tone::Error, Tone::Warning, Tone::Error}, {"Get FSR SDK", "Get Streamline", "Get XeSS SDK"}, 1},
      {"all three with both frame generations",
       [](const GraphicsDrawers& d) {
         d.put(d.upscalers() / "fsr", kFsrV2);
         d.put(d.upscalers() / "fsr", {"amd_fidelityfx_vk.dll"});
         d.put(d.upscalers() / "streamline", kStreamline);
         d.put(d.upscalers() / "streamline", kDlssFrameGen);
         d.put(d.upscalers() / "xess", {"libxess.dll"});
       },
       {Tone::Success, Tone::Success, Tone::Success}, {"", "", ""}, 3},
  };
  for (const Case& c : cases) {
    // A new fixture for each case keeps one tree's files and drawer state out of the next. It must
    // exist before the inputs are gathered, because upscaler_inputs takes no argument to tell it
    // where to look.
    GraphicsDrawers d;
    c.fill(d);
    const UpscalerInputs in = upscaler_inputs();
    EXPECT_EQ(in.found, c.found) << c.name;
    const auto rows = vendor_rows(in);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(rows[i].tone, c.tones[i]) << c.name << " row " << i;
      // A row without a link is compared as an empty string, which is how the table writes "none".
      EXPECT_EQ(rows[i].link ? rows[i].link->first : std::string_view(), c.links[i]) << c.name << " row " << i;
    }
    // The files are in place before this first frame because the drawer's opening state depends on
    // what is found then.
    d.frame();
    const gui::AccessNode* header = d.node(Role::Button, "Upscaler files");
    ASSERT_NE(header, nullptr) << c.name;
    EXPECT_EQ(header->value, fmt::format("{} of 3 found", c.found)) << c.name;
    EXPECT_EQ(header->selected, c.found < 3) << c.name << ": open on first display unless all are there";
    for (std::string_view link : c.links) {
      if (link.empty()) continue;
      EXPECT_TRUE(d.has(Role::Button, link)) << c.name << " " << link;
    }
    if (c.found == 3) {
      // Opened by the user, it shows the three Success rows with no link.
      d.click(Role::Button, "Upscaler files");
      EXPECT_TRUE(d.has(Role::Label, fmt::format("found in {}, with frame generation", (d.upscalers() / "fsr").string())));
      EXPECT_FALSE(d.has(Role::Button, "Get Streamline"));
    }
  }
  EXPECT_EQ(upscaler_folder_hint(std::nullopt), "Put them in an upscalers folder beside the game.");
}

// Two separate rules: Escape closes the guide but leaves the drawer open, and the search copies
// files during the click itself, so the toast, the copy and the new count can be checked right
// after it.
TEST(UpscalerDrawer, GuideClosesOnEscapeAndLookingAdoptsInTheClick) {
  GraphicsDrawers d;
  d.frame();
  d.click(Role::Button, "Setup guide");
  EXPECT_TRUE(d.has(Role::Label, "Upscaler setup guide") || d.has(Role::Heading, "Upscaler setup guide"));
  EXPECT_TRUE(d.has(Role::Link, "Open Streamline releases"));
  // The key press is followed by one more frame, so the tree is read after the guide has gone.
  d.press_key(gui::kKeyEscape);
  d.frame();
  EXPECT_FALSE(d.has(Role::Link, "Open Streamline releases"));
  EXPECT_TRUE(d.node(Role::Button, "Upscaler files")->selected) << "only the guide closed";

  // A download beside the launcher is copied by the click, and the next frame shows it.
  qv::test::write_file(d.launcher() / "libxess.dll", "dll");
  d.click(Role::Button, "Look for the files");
  ASSERT_FALSE(d.app.toasts.empty());
  EXPECT_EQ(d.app.toasts.back().tone, Tone::Success) << d.app.toasts.back().text;
  EXPECT_TRUE(fs::exists(d.upscalers() / "xess" / "libxess.dll"));
  EXPECT_EQ(d.node(Role::Button, "Upscaler files")->value, "1 of 3 found");
}

// Shows the same button with and without a folder to open, and checks that the reason appears as
// text just when the button is greyed.
TEST(UpscalerDrawer, AGreyedFolderButtonSaysWhyOnThePage) {
  GraphicsDrawers d;
  d.frame();
  const gui::AccessNode* open = d.node(Role::Button, "Open the upscalers folder");
  ASSERT_NE(open, nullptr);
  EXPECT_TRUE(open->enabled);
  EXPECT_FALSE(d.has(Role::Label, kNoUpscalersFolder));
  // No per-user folder and no portable.txt: no data folder, so no upscalers folder.
  d.set_appdata(std::nullopt);
  d.frame();
  // The node is looked up again because the earlier pointer belongs to the tree of an earlier
  // frame.
  open = d.node(Role::Button, "Open the upscalers folder");
  ASSERT_NE(open, nullptr);
  EXPECT_FALSE(open->enabled);
  const gui::AccessNode* note = d.node(Role::Label, kNoUpscalersFolder);
  ASSERT_NE(note, nullptr) << "said on the page, not only by the button's look";
  // Vertical positions grow downwards, so a note whose top is beyond the button's bottom lies
  // wholly below it.
  EXPECT_GT(note->rect.top, open->rect.bottom) << "under the button row";
  // The guide's own button says the same.
  d.click(Role::Button, "Setup guide");
  // One note is the drawer's under its button row and the other belongs to the open guide, hence
  // two.
  size_t notes = 0;
  for (const gui::AccessNode& n : d.nodes()) notes += n.role == Role::Label && n.name == kNoUpscalersFolder;
  EXPECT_EQ(notes, 2u);
}

// ---------------------------------------------------------------- ReShade

struct ReshadeFixture : GraphicsDrawers {
  fs::path program_data = root() / "ProgramData";
  fs::path engine = root() / "engine";
  // Points ProgramData, the home folder and the engine at folders under the test's root, so that a
  // ReShade installed on the machine does not decide the result. The two path members are
  // initialised before this body runs. Passing false for built gives the engine folder without a
  // built game.
  ReshadeFixture(bool built = true) {
    env_vars.set("ProgramData", program_data.string());
    env_vars.set("USERPROFILE", (root() / "home").string());
    make_stand_in_engine(engine, {.built = built, .reshade = true});
    env_vars.set("QV_ENGINE", engine.string());
  }
  fs::path game() const { return built_game_exe_path(engine); }
  // Puts the dll either straight into the ReShade folder or one level down in ReShade64; the json
  // stays in the ReShade folder both times. The dll is empty, as its presence is what the tests
  // need.
  void install(bool in_subfolder) const {
    qv::test::write_file(program_data / "ReShade" / (in_subfolder ? "ReShade64/ReShade64.dll" : "ReShade64.dll"), "");
    qv::test::write_file(program_data / "ReShade" / "ReShade64.json", "{}");
  }
  // Writes the allow list in an awkward but valid form: a byte order mark, spaces around the key
  // and the values, another program first, the path in quotes, and its letters in upper case. A
  // reader has to cope with all of these to find the game.
  void allow() const {
    std::string path = game().string();
    // Changes the letters a to z and leaves other bytes alone, so "/tmp/ab" becomes "/TMP/AB" and
    // a multi-byte character in the path stays intact.
    for (char& ch : path)
      if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
    qv::test::write_file(program_data / "ReShade" / "ReShadeApps.ini",
                         fmt::format("\xEF\xBB\xBF[APPS]\r\n  APPS = C:/other.exe, \"{}\" \r\n", path));
  }
};

TEST(ReshadeDrawer, FlagsFromProgramData) {
  struct Case {
    std::string_view name;
    void (*fill)(const ReshadeFixture&);
    // The four flags are, in order, installed, allowed, ini present and log present; empty braces
    // mean that none is set.
    ReshadeState want;
  } cases[] = {
      {"nothing", [](const ReshadeFixture&) {}, {}},
      {"a folder named ReShade64.dll", [](const ReshadeFixture& f) {
         // The json is there, but the dll's name belongs to a folder, so nothing counts as
         // installed.
         fs::create_directories(f.program_data / "ReShade" / "ReShade64.dll");
         qv::test::write_file(f.program_data / "ReShade" / "ReShade64.json", "{}");
       }, {}},
      {"the dll only in ReShade64", [](const ReshadeFixture& f) { f.install(true); }, {true, false, false, false}},
      {"allowed through BOM, case, quotes and slashes", [](const ReshadeFixture& f) {
         f.install(false);
         f.allow();
       }, {true, true, false, false}},
      {"ini and log beside the game, not installed", [](const ReshadeFixture& f) {
         // The ini and log flags are found from the game's folder alone and do not wait for the
         // installed flag.
         qv::test::write_file(f.game().parent_path() / "ReShade.ini", "");
         qv::test::write_file(f.game().parent_path() / "ReShade.log", "");
       }, {false, false, true, true}},
  };
  for (const Case& c : cases) {
    ReshadeFixture f;
    c.fill(f);
    const ReshadeState s = reshade_state();
    EXPECT_EQ(s.installed, c.want.installed) << c.name;
    EXPECT_EQ(s.allowed, c.want.allowed) << c.name;
    EXPECT_EQ(s.ini_present, c.want.ini_present) << c.name;
    EXPECT_EQ(s.log_present, c.want.log_present) << c.name;
  }
  // The key and the path match whatever their letter case, and forward and backward slashes are
  // equal. The second call has a matching path under another key, which must not count.
  EXPECT_TRUE(reshade_apps_allow("Apps=\"c:/Games/Ravk.exe\"", "C:\\games\\ravk.exe"));
  EXPECT_FALSE(reshade_apps_allow("Programs=c:/games/ravk.exe", "C:\\games\\ravk.exe"));
}

// The header and the paragraph test the same flags in different orders. With ReShade allowed,
// loading off and no ini, the header says it is off while the paragraph speaks of the missing ini.
// The log changes the paragraph from "Press Home" to "has loaded" but leaves the header at ready.
TEST(ReshadeDrawer, HeaderAndParagraphInTheirOrders) {
  struct Case {
    ReshadeState s;
    bool load;
    std::string_view header, paragraph_start;
  } cases[] = {
      {{false, true, true, true}, true, "not installed", "No ReShade64.dll"},
      {{true, false, true, true}, true, "installed \u00b7 not enabled for this build", "ReShade is installed, but"},
      {{true, true, false, false}, false, "installed \u00b7 off in Tarnwick", "The layer will load;"},
      {{true, true, true, false}, false, "installed \u00b7 off in Tarnwick", "ReShade is installed and allowed for this "
                                                                             "executable, but"},
      {{true, true, false, false}, true, "installed \u00b7 no ReShade.ini yet", "The layer will load;"},
      {{true, true, true, true}, true, "installed \u00b7 ready", "ReShade has loaded"},
      {{true, true, true, false}, true, "installed \u00b7 ready", "ReShade is installed and allowed for this "
                                                                  "executable. Press Home"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reshade_header_status(c.s, c.load), c.header);
    // Compares the opening words, which are enough to tell the paragraphs apart.
    EXPECT_TRUE(reshade_status_paragraph(c.s, c.load).text.starts_with(c.paragraph_start)) << c.header;
  }
  // The preset's name is the file name without folder and extension, also when the extension is in
  // capitals. The key is strict: a leading space or lower-case letters make it a different line,
  // and an empty path gives no preset.
  struct Preset {
    std::string_view ini;
    std::optional<std::string> want;
  } presets[] = {
      {"[GENERAL]\r\nPresetPath=\"C:\\games\\Presets\\Vivid.ini\"\r\n", "Vivid"},
      {"PresetPath=.\\GameBoy.INI\n", "GameBoy"},
      {"  PresetPath=.\\Vivid.ini\n", std::nullopt},
      {"presetpath=.\\Vivid.ini\n", std::nullopt},
      {"PresetPath=\n", std::nullopt},
  };
  for (const Preset& p : presets) EXPECT_EQ(current_reshade_preset(p.ini), p.want) << p.ini;
}

TEST(ReshadeDrawer, PresetRowInTheDrawer) {
  ReshadeFixture f;
  f.install(false);
  f.allow();
  // Loading starts off so that the switch at the end of the test has something to turn on.
  f.app.config.graphics.re_shade = false;
  f.frame();
  f.click(Role::Button, "ReShade (optional)");
  EXPECT_EQ(f.node(Role::Button, "ReShade (optional)")->value, "installed \u00b7 off in Tarnwick");
  EXPECT_TRUE(f.has(Role::Label, "The layer will load; ReShade.ini is created the first time the game runs."));
  EXPECT_EQ(f.node(Role::Button, "Preset")->value, "Choose\u2026");
  // There is no ReShade.ini yet and nothing has been chosen, so there is no preset to apply.
  EXPECT_FALSE(f.node(Role::Button, "Apply preset")->enabled);
  // The ini appears while the drawer is open, and the next frame already shows its preset, with no
  // restart of the page.
  qv::test::write_file(f.game().parent_path() / "ReShade.ini", "[GENERAL]\r\nPresetPath=\".\\Presets\\Bright.ini\"\r\n");
  f.frame();
  EXPECT_EQ(f.node(Role::Button, "Preset")->value, "Bright");
  f.click(Role::Button, "Preset");
  f.click(Role::Option, "RetroCRT");
  f.click(Role::Button, "Apply preset");
  ASSERT_FALSE(f.app.toasts.empty());
  EXPECT_EQ(f.app.toasts.back().tone, Tone::Success) << f.app.toasts.back().text;
  // Reads the file back with the parser that the table above covers, so this checks what was
  // written and not merely what the drawer displays.
  EXPECT_EQ(current_reshade_preset(*qv::read_text_file(f.game().parent_path() / "ReShade.ini")), "RetroCRT");
  f.click(Role::Switch, "Load ReShade");
  EXPECT_TRUE(f.app.config.graphics.re_shade);
  // The ini now exists and loading is on, so the header moves straight from off to ready; the
  // missing log does not hold it back.
  EXPECT_EQ(f.node(Role::Button, "ReShade (optional)")->value, "installed \u00b7 ready");
}

// Takes the place of the real dialogs: file choices are recorded and answered from the fields
// below, and the other services do nothing or return an empty result.
struct DialogServices final : WidgetServices {
  std::vector<std::string> asked;
  std::optional<fs::path> answer;  // none: cancelled
  // Takes precedence over answer, so a test can accept whichever file the dialog was opened on
  // without knowing its name beforehand.
  bool confirm_start = false;      // answer with the start file
  void show_toast(std::string, Tone) override {}
  qv::Result<void> run_install_script(std::string_view) override { return {}; }
  std::optional<fs::path> choose_file(std::string_view filter, std::span<const std::string_view>, std::string_view title,
                                      const fs::path& start) override {
    // The record puts the title before the filter, the reverse of the parameter order, and ends
    // with the starting file.
    asked.push_back(fmt::format("{} | {} | {}", title, filter, start.string()));
    if (confirm_start) return start;
    return answer;
  }
  std::optional<fs::path> choose_folder(std::string_view) override { return std::nullopt; }
  std::optional<fs::path> choose_save_file(std::string_view, std::string_view) override { return std::nullopt; }
  void open_url(std::string_view) override {}
};

// Covers search, refusal and consent in one run: the file found is offered in a dialog, a cancel
// runs nothing, and a confirmation starts the program with the game's path and then waits for
// ReShade.ini.
TEST(ReshadeSetup, RunsOnlyWhatTheUserConfirms) {
  ReshadeFixture f;
  const fs::path downloads = f.root() / "home" / "Downloads";
  qv::test::install_stand_in(downloads, "reshade_setup_6.exe", {});
  qv::test::install_stand_in(downloads, "ReShade_Setup_6.1.exe", {});
  qv::test::install_stand_in(f.root() / "home" / "Desktop", "ReShade_Setup_5.exe", {});
  // Of two in Downloads, the first the listing gives.
  fs::path first;
  // The order of a directory listing is unspecified, so the expected file is taken from a listing
  // made here instead of being fixed by name. Files with another extension are passed over.
  for (const auto& e : fs::directory_iterator(downloads))
    if (first.empty() && e.path().extension() == ".exe") first = e.path();
  // The working folder comes after Downloads and Desktop.
  qv::test::install_stand_in(fs::current_path(), "reshade_setup_9.exe", {});
  EXPECT_EQ(find_reshade_setup(), first);

  // Cancelled in the dialog opened on it: nothing runs.
  DialogServices cancel;
  run_reshade_setup(f.app, cancel);
  // One question, opened on the file that was found. Comparing the whole list also rules out a
  // second dialog.
  EXPECT_EQ(cancel.asked, std::vector<std::string>{fmt::format("Choose ReShade Setup | ReShade Setup | {}", first.string())});
  EXPECT_TRUE(qv::test::stand_in_runs(downloads).empty());
  EXPECT_TRUE(f.app.toasts.empty());

  // Confirmed: the game's path, "--api", "vulkan"; then the wait fixes ReShade.ini.
  DialogServices confirm;
  confirm.confirm_start = true;
  run_reshade_setup(f.app, confirm);
  ASSERT_FALSE(f.app.toasts.empty());
  EXPECT_EQ(f.app.toasts.back().tone, Tone::Success) << f.app.toasts.back().text;
  std::vector<qv::test::StandInRun> runs;
  // The setup program runs on its own after the call has returned, so its record is polled for:
  // 500 tries of 10 ms, about five seconds at the longest.
  for (int i = 0; i < 500 && runs.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    runs = qv::test::stand_in_runs(downloads);
  }
  ASSERT_EQ(runs.size(), 1u);
  // The first argument is the program itself and is left out; the remaining three are compared in
  // order.
  EXPECT_EQ(std::vector<std::string>(runs[0].argv.begin() + 1, runs[0].argv.end()),
            (std::vector<std::string>{f.game().string(), "--api", "vulkan"}));
  const fs::path ini = f.game().parent_path() / "ReShade.ini";
  // Written after the setup has run, as the real setup would leave it, with the value 1 that the
  // background wait is expected to turn into 0.
  qv::test::write_file(ini, "[INPUT]\r\nForceShortcutModifiers=1\r\n");
  std::string text;
  for (int i = 0; i < 300 && text.find("ForceShortcutModifiers=0") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A read that fails counts as empty text, so the loop tries again; it allows 300 rounds of 20
    // ms, about six seconds.
    text = qv::read_text_file(ini).value_or("");
  }
  EXPECT_NE(text.find("ForceShortcutModifiers=0"), std::string::npos) << text;
}

TEST(ReshadeSetup, TheWorkingFolderIsSearchedLast) {
  ReshadeFixture f;
  // With no setup in the fixture's home folder the search falls through to the working folder, so
  // that folder must not hold one when the test starts.
  EXPECT_EQ(find_reshade_setup(), std::nullopt);
  // Only found, never run here: the setup's own name, on every system.
  qv::test::write_file(fs::current_path() / "ReShade_Setup_6.3.exe", "setup");
  // The right beginning with the wrong extension, so the search has to leave it out.
  qv::test::write_file(fs::current_path() / "reshade_setup.txt", "not a program");
  EXPECT_EQ(find_reshade_setup(), fs::current_path() / "ReShade_Setup_6.3.exe");
  // The place decides, not the version: the Desktop's 5 is chosen over the working folder's 6.3.
  qv::test::write_file(f.root() / "home" / "Desktop" / "reshade_setup_5.exe", "setup");
  EXPECT_EQ(find_reshade_setup(), f.root() / "home" / "Desktop" / "reshade_setup_5.exe");
}

TEST(ReshadeSetup, EachErrorToast) {
  // The three flags say what exists: a built game, an engine folder and the chosen file. The first
  // three rows each lack one of them; the last has everything but a file that can be started.
  struct Case {
    std::string_view name;
    bool built, engine, chosen_exists;
    std::string_view toast;  // "{}" for the chosen path
  } cases[] = {
      {"missing file", true, true, false, "{} is not there"},
      {"no engine", true, false, true, "the engine was not found"},
      {"not built", false, true, true, "the game is not built yet: build it before setting up ReShade"},
      {"not runnable", true, true, true, "starting {}: "},
  };
  for (const Case& c : cases) {
    ReshadeFixture f(c.built);
    // The comma joins both steps under the one condition: the variable is cleared and the folder
    // removed, so the engine cannot be found by either route.
    if (!c.engine) f.env_vars.set("QV_ENGINE", std::nullopt), fs::remove_all(f.engine);
    fs::path chosen = f.root() / "chosen" / "setup.exe";
    if (c.chosen_exists) qv::test::write_file(chosen, "not a program");
    DialogServices services;
    services.answer = chosen;
    run_reshade_setup(f.app, services);
    ASSERT_EQ(f.app.toasts.size(), 1u) << c.name;
    EXPECT_EQ(f.app.toasts[0].tone, Tone::Error) << c.name;
    // The pattern comes from the table, so it needs fmt::runtime instead of a compile-time check.
    // A pattern without braces simply ignores the path passed to it.
    const std::string want = fmt::format(fmt::runtime(c.toast), chosen.string());
    // The beginning is compared because the start failure ends with a reason that this table does
    // not spell out.
    EXPECT_TRUE(f.app.toasts[0].text.starts_with(want)) << c.name << ": " << f.app.toasts[0].text;
  }
}

}  // namespace

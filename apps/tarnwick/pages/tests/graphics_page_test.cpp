// The Graphics and Audio pages as a player meets them: drawn headless,
// driven through the access tree, checked on `Config`, config.json and the
// engine's files.

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "apps/tarnwick/pages/tests/settings_pages_host.h"
#include "tarnwick/engine/engine_settings.h"
#include "tarnwick/engine/settings_readback.h"
#include "tarnwick/widgets/option_rows.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using gui::Role;
namespace fs = std::filesystem;

// Reads the file with Python's own parser, so the launcher's reader cannot hide a mistake of its
// writer. The expression is appended to the loaded object, and values print in Python's form, so a
// JSON false comes back as "False". The path sits inside single quotes and must not contain one.
std::string python_json(const fs::path& file, const std::string& expr) {
  return qv::test::command_output(
      fmt::format("python3 -c \"import json; print(json.load(open('{}', encoding='utf-8')){}, end='')\"",
                  file.string(), expr));
}

// The tool prints 64 hexadecimal digits and then the file's name; the digits alone are kept, so
// files in different folders can be compared.
std::string sha256(const fs::path& file) {
  return qv::test::command_output(fmt::format("sha256sum '{}'", file.string())).substr(0, 64);
}

// The option ids and texts of the popup that is open now, in order.
std::vector<std::pair<std::string, bool>> open_options(const SettingsPages& s) {
  std::vector<std::pair<std::string, bool>> out;
  for (const gui::AccessNode& n : s.host->context().tree().nodes())
    if (n.role == Role::Option) out.emplace_back(n.name, n.selected);
  return out;
}

TEST(OptionRows, SaturatingWholeNumbers) {
  // Halves round up, as 59.5 gives 60 and 0.5 gives 1. Negative numbers and NaN become 0, and
  // 4294967296, one more than 32 bits can hold, stops at 4294967295, as infinity does.
  const std::pair<float, uint32_t> cases[] = {{59.5f, 60},          {59.4f, 59},       {0.5f, 1},
                                              {-0.5f, 0},           {-7.0f, 0},        {NAN, 0},
                                              {4294967296.0f, 4294967295u}, {INFINITY, 4294967295u}, {240.0f, 240}};
  for (const auto& [in, want] : cases) EXPECT_EQ(saturating_u32(in), want) << in;
}

// An unlisted value is kept as the first, selected entry above the list; the
// comparison is exact; choosing the current entry changes nothing.
TEST(OptionRows, ChoiceListsKeepUnlistedValues) {
  SettingsPages s;
  Graphics& g = s.app.config.graphics;
  // The field is a pointer to a member of Graphics, so one loop can store into and read from a
  // different setting in each row. The wanted list pairs each entry's text with whether it is
  // selected.
  const struct {
    const char* what;
    InterfaceMode mode;
    std::string Graphics::*field;
    const char* stored;
    const char* id;
    std::vector<std::pair<std::string, bool>> want;
  } cases[] = {
      {"a hand-edited resolution", InterfaceMode::Advanced, &Graphics::resolution, "1600 \u00d7 900", "res",
       {{"1600 \u00d7 900", true}, {"Native display", false}, {"1280 \u00d7 720", false}, {"1920 \u00d7 1080", false},
        {"2560 \u00d7 1440", false}, {"3840 \u00d7 2160", false}}},
      {"DLSS in the two-entry list", InterfaceMode::Standard, &Graphics::upscaling, "DLSS", "std-upscale",
       {{"DLSS", true}, {"Off", false}, {"FSR 1.0", false}}},
      {"letter case counts", InterfaceMode::Standard, &Graphics::upscaling, "fsr 1.0", "std-upscale",
       {{"fsr 1.0", true}, {"Off", false}, {"FSR 1.0", false}}},
      {"an empty value has no entry", InterfaceMode::Advanced, &Graphics::sharpening, "", "sharpening",
       {{"Off", false}, {"Low", false}, {"Default", false}, {"High", false}}},
      {"a listed value", InterfaceMode::Advanced, &Graphics::gpu, "Discrete", "gpu",
       {{"Automatic", false}, {"Discrete", true}, {"Integrated", false}}},
  };
  for (const auto& c : cases) {
    // The mode is set before the frame because it decides which lists are drawn: "res", for one,
    // exists in the Advanced view but not in the Standard one.
    s.app.config.interface_mode = c.mode;
    g.*c.field = c.stored;
    s.frame();
    const gui::AccessNode* combo = s.node(Role::Button, c.id);
    ASSERT_NE(combo, nullptr) << c.what;
    EXPECT_EQ(combo->value, c.stored) << c.what;
    s.click(Role::Button, c.id);
    EXPECT_EQ(open_options(s), c.want) << c.what;
    s.click(Role::Option, c.want.front().first);  // the first entry: the unlisted value itself
    // For an unlisted value the first entry is that value, so it stays. For the others the click
    // is a real choice: the empty sharpening becomes "Off" and "Discrete" becomes "Automatic".
    EXPECT_EQ(g.*c.field, c.want.front().first == c.stored ? std::string(c.stored) : c.want.front().first) << c.what;
    // Closes anything still open before the next case. Press and release get a frame each, so the
    // following round's Escape counts as a new press.
    s.host->set_key_down(ImGuiKey_Escape, true);
    s.frame();
    s.host->set_key_down(ImGuiKey_Escape, false);
    s.frame();
  }
  s.choose("res", "1920 \u00d7 1080");
  EXPECT_EQ(g.resolution, "1920 \u00d7 1080");
}

TEST(OptionRows, SlidersStoreAsTheirRowsSay) {
  SettingsPages s;
  s.app.config.interface_mode = InterfaceMode::Advanced;
  Graphics& g = s.app.config.graphics;
  g.frame_limit = 500;  // outside the range: kept until the slider moves
  s.frame();
  EXPECT_EQ(g.frame_limit, 500u);
  EXPECT_EQ(s.node(Role::Slider, "Frame-rate limit")->value, "500 fps");
  EXPECT_EQ(s.node(Role::Slider, "Render scale")->value, "1.00\u00d7");
  EXPECT_EQ(s.node(Role::Slider, "Scene scale")->value, "100 %");

  // Presses on a whole pixel (the toolkit floors the pointer) near `value`;
  // the value the slider sets there, as it computes it.
  auto press_near = [&](std::string_view name, float min, float max, float value, std::string_view text,
                        uint16_t decimals, std::string_view suffix) {
    const gui::AccessNode* n = s.node(Role::Slider, name);
    EXPECT_NE(n, nullptr);
    float text_w = 0;
    // Text is measured inside a frame, where the toolkit's fonts are in use, and the page is drawn
    // in that same frame so that it stays on screen.
    s.host->frame([&] {
      // The value column: the range's widest value, or the value's own if wider.
      text_w = std::max(slider_value_width(min, max, decimals, suffix), ui::text_size(ui::Family::Monospace, 11.5f, text).x);
      draw_settings_page(s.app);
    });
    // The track begins 2 pixels inside the row and ends 12 pixels before the value column, so a
    // wider value text makes the track shorter. These numbers must follow the slider's own layout.
    const float left = n->rect.left + 2, width = n->rect.right - text_w - 12 - left;
    // Turns the value into a place on the track. With a track of 300 pixels from 100, 60.2 in 30
    // to 240 lies 43.14 pixels in, so the press goes to 143. Back through the return line that is
    // 30 + 210 * 43 / 300 = 60.1, the value to expect.
    const float x = std::floor(left + width * (value - min) / (max - min));
    s.host->click(x, std::floor((n->rect.top + n->rect.bottom) / 2), [&] { draw_settings_page(s.app); });
    return min + (max - min) * std::clamp((x - left) / width, 0.0f, 1.0f);
  };
  const float near_60 = press_near("Frame-rate limit", 30, 240, 60.2f, "500 fps", 0, " fps");
  EXPECT_EQ(g.frame_limit, uint32_t(std::lround(near_60))) << near_60;
  // Makes sure the press did not happen to land on a whole number, in which case the rounding
  // would not have been tested.
  EXPECT_NE(float(g.frame_limit), near_60);
  // The text passed in has to be the one on screen now, because the column's width may depend on
  // it; after the first press that is the new limit, no longer 500.
  const float near_59 = press_near("Frame-rate limit", 30, 240, 58.9f, fmt::format("{} fps", g.frame_limit), 0, " fps");
  EXPECT_EQ(g.frame_limit, uint32_t(std::lround(near_59))) << near_59;
  const float scale = press_near("Render scale", 0.5f, 2.0f, 1.2345f, "1.00\u00d7", 2, "\u00d7");
  EXPECT_NEAR(g.render_scale, scale, 1e-4f);
  // Two decimals are what the row displays, while the setting keeps the value the slider computed.
  // A press that fell exactly on a hundredth would fail here.
  EXPECT_NE(g.render_scale, std::round(g.render_scale * 100) / 100);  // stored unrounded
  s.frame();
  EXPECT_EQ(s.node(Role::Slider, "Render scale")->value, slider_value_text(g.render_scale, 2, "\u00d7"));
}

// Follows a player from the Standard view's presets to the Advanced view, checking the settings,
// the activity list and the saved file along the way.
TEST(GraphicsPage, StandardViewPresetsAndTheSwitch) {
  QV_NEEDS_POSIX_TOOLS();
  SettingsPages s;
  Graphics& g = s.app.config.graphics;
  g.upscaling = "DLSS";
  // The ratio 16:9 written as a number; it stays like this until the Advanced view draws its list.
  g.aspect = "1.7778";
  s.frame();
  EXPECT_EQ(g.aspect, "1.7778");  // the Standard view leaves it alone
  EXPECT_TRUE(s.has_label("Current: 1.00\u00d7 render scale \u00b7 DLSS \u00b7 60 fps cap \u00b7 precompiled shading"));
  s.click(Role::Button, "Performance");
  EXPECT_EQ(std::tie(g.render_scale, g.upscaling), std::make_tuple(0.75f, "FSR 1.0"));
  EXPECT_EQ(s.activity_count("Performance graphics preset applied"), 1u);
  // The cards after the presets show the new values in the same frame.
  EXPECT_EQ(s.node(Role::Button, "std-upscale")->value, "FSR 1.0");
  s.click(Role::Button, "Quality");
  // The second press changes no setting but is still entered in the activity list, so the count is
  // two.
  s.click(Role::Button, "Quality");
  EXPECT_EQ(s.activity_count("Quality graphics preset applied"), 2u);

  EXPECT_EQ(s.node(Role::Button, "res"), nullptr);
  s.click(Role::Button, "Show advanced graphics");
  EXPECT_EQ(s.app.config.interface_mode, InterfaceMode::Advanced);
  // Further frames must not repeat the entry: the message belongs to the click, not to the view
  // being visible.
  s.frame();
  s.frame();
  EXPECT_EQ(s.activity_count("Advanced graphics controls are now visible"), 1u);
  EXPECT_NE(s.node(Role::Button, "res"), nullptr);
  EXPECT_EQ(s.node(Role::Button, "Show advanced graphics"), nullptr);

  // The Advanced view turns the ratio into its label; the autosave stores the label.
  EXPECT_EQ(g.aspect, "16:9");
  s.autosave();
  EXPECT_EQ(python_json(s.per_user() / "config.json", "['graphics']['aspect']"), "16:9");
}

TEST(GraphicsPage, DrawersRememberWithinARunOnly) {
  QV_NEEDS_POSIX_TOOLS();
  SettingsPages s;
  Graphics& g = s.app.config.graphics;
  s.app.config.interface_mode = InterfaceMode::Advanced;
  // Five is not among the entries of the list, which makes it possible to see when the drawer's
  // content touches the setting.
  g.compile_threads = 5;
  s.frame();
  const gui::AccessNode* header = s.node(Role::Button, "Shader compilation (CPU)");
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->value, "5 threads \u00b7 idle");
  EXPECT_FALSE(header->selected);
  EXPECT_EQ(g.compile_threads, 5u);  // the closed drawer leaves it

  s.click(Role::Button, "Shader compilation (CPU)");
  EXPECT_EQ(g.compile_threads, 0u);  // an unlisted count is stored as Automatic
  EXPECT_EQ(s.node(Role::Button, "cthreads")->value, "Automatic");
  // The header builds its text from the stored number, so it says 0 threads where the list says
  // Automatic.
  EXPECT_EQ(s.node(Role::Button, "Shader compilation (CPU)")->value, "0 threads \u00b7 idle");
  // Added right to left: the row reads Fast, Balanced, Quiet.
  const float fast = s.node(Role::Button, "Fast")->rect.left, balanced = s.node(Role::Button, "Balanced")->rect.left,
              quiet = s.node(Role::Button, "Quiet")->rect.left;
  EXPECT_LT(fast, balanced);
  EXPECT_LT(balanced, quiet);
  s.click(Role::Button, "Fast");
  // One press sets the count, the priority and the efficiency switch together; the header and the
  // switch are read afterwards to show that the drawer follows.
  EXPECT_EQ(std::tie(g.compile_threads, g.compile_priority, g.compile_eco), std::make_tuple(4u, "Below normal", false));
  EXPECT_EQ(s.node(Role::Button, "Shader compilation (CPU)")->value, "4 threads \u00b7 below normal");
  EXPECT_EQ(s.node(Role::Switch, "Efficiency mode")->value, "off");
  s.choose("cthreads", "6");
  EXPECT_EQ(g.compile_threads, 6u);

  // Draws another page for two frames and returns. The drawer is still open, so its state outlives
  // the page, but not the restart that follows.
  s.app.page = Page::Audio;
  s.frame();
  s.frame();
  s.app.page = Page::Graphics;
  s.frame();
  EXPECT_TRUE(s.node(Role::Button, "Shader compilation (CPU)")->selected);
  s.restart();
  s.frame();
  EXPECT_FALSE(s.node(Role::Button, "Shader compilation (CPU)")->selected);
  s.autosave();
  // The count of matching lines is "0" with its line break, so nothing named after a drawer has
  // reached the saved settings.
  EXPECT_EQ(qv::test::command_output(fmt::format("grep -c drawer '{}'", (s.per_user() / "config.json").string())),
            "0\n");
}

// Adds the needed files one step at a time and watches the button and the upscaling help. The two
// have different needs: the help is satisfied by the loader and upscaler, the button also wants
// the frame generation file.
TEST(GraphicsPage, AmdPresetNeedsTheFrameGenerationDll) {
  SettingsPages s;
  Graphics& g = s.app.config.graphics;
  s.app.config.interface_mode = InterfaceMode::Advanced;
  const fs::path fsr = s.play() / "upscalers" / "fsr";
  const char* kNeeds =
      "Needs amd_fidelityfx_loader_vk.dll, amd_fidelityfx_upscaler_vk.dll and amd_fidelityfx_vk.dll (FidelityFX SDK "
      "v1.1.4) in upscalers\\fsr.";
  // Draws a frame before each lookup, so every call sees the folder as it is now and returns a
  // node from the current tree. That is why the tests call it again instead of keeping the
  // pointer.
  auto button = [&] {
    s.frame();
    return s.node(Role::Button, "FSR 3 + frame generation");
  };
  // Chooses FSR 3.1 and reports whether the help names the folder, which it does once the loader
  // and upscaler are there. The choice changes the setting as a side effect.
  auto upscaling_help = [&] {
    s.choose("upscale", "FSR 3.1");
    return s.has_label(fmt::format("AMD's temporal upscaler, using the FidelityFX DLLs in {}. Applies at the game's "
                                   "next start.",
                                   fsr.string()));
  };
  const std::string help =
      "One press for the validated AMD path: FSR 3.1, FSR 3 frame generation, the FSR 3 DLSS replacement and Vsync "
      "off. On an RX 7900 XT at 2560 \u00d7 1440 this presented 120 fps from 60 rendered fps.";
  ASSERT_NE(button(), nullptr);
  EXPECT_FALSE(button()->enabled);
  EXPECT_EQ(button()->hover, kNeeds);
  EXPECT_TRUE(s.has_label(fmt::format("{} {}", help, kNeeds))) << "why it is greyed, on the page";
  EXPECT_FALSE(upscaling_help());
  for (const char* dll : {"amd_fidelityfx_loader_vk.dll", "amd_fidelityfx_upscaler_vk.dll"})
    qv::test::write_file(fsr / dll, "MZ");
  EXPECT_TRUE(upscaling_help());
  EXPECT_FALSE(button()->enabled);  // the loader and upscaler alone
  fs::create_directories(fsr / "amd_fidelityfx_vk.dll");
  EXPECT_FALSE(button()->enabled);  // a folder of that name
  // The empty folder has to go first, because a file of the same name cannot be written while it
  // is there.
  fs::remove(fsr / "amd_fidelityfx_vk.dll");
  qv::test::write_file(fsr / "amd_fidelityfx_vk.dll", "MZ");
  EXPECT_TRUE(button()->enabled);
  EXPECT_TRUE(s.has_label(help));
  EXPECT_EQ(button()->hover,
            "Sets FSR 3.1, FSR 3 Frame Generation, FSR 3 as the DLSS replacement, and Vsync off. The next start uses "
            "it.");
  // The help check above left FSR 3.1 chosen, so the setting is moved away to prove that the
  // button itself sets it.
  g.upscaling = "Off";
  s.click(Role::Button, "FSR 3 + frame generation");
  EXPECT_EQ(std::tie(g.upscaling, g.frame_gen, g.dlss_upscaler, g.vsync),
            std::make_tuple("FSR 3.1", "FSR 3 Frame Generation", "FSR 3", false));
  s.frame();
  EXPECT_EQ(s.node(Role::Switch, "VSync")->value, "off");
  EXPECT_EQ(s.node(Role::Button, "fg")->value, "FSR 3 Frame Generation");
}

// Calls the text function directly with one-letter folder names, so a text that named the wrong
// vendor's folder would show up at once.
TEST(GraphicsPage, UpscalingHelpTexts) {
  // The folders are given in the order FSR, Streamline, XeSS, and none leaves them unset. The
  // table holds references to these two objects, so they must be declared before it and outlive
  // it.
  UpscalerDlls none, all{fs::path("F"), fs::path("S"), fs::path("X")};
  const struct {
    const char* upscaling;
    const UpscalerDlls& dlls;
    // The beginning of the text. Where it says "Applies" after the folder, it also proves that the
    // folder's name ends there. The lower-case "dlss" gets the same text as "Off", because the
    // names are matched exactly.
    const char* starts;
  } cases[] = {
      {"DLAA", none, "NVIDIA's temporal upscaler. Needs NVIDIA's four Streamline DLLs"},
      {"DLSS", all, "NVIDIA's temporal upscaler through Streamline, in S. Applies"},
      {"XeSS", none, "Intel's temporal upscaler, which runs on any GPU with DP4a"},
      {"XeSS", all, "Intel's temporal upscaler through libxess.dll in X. Applies"},
      {"FSR 3.1", all, "AMD's temporal upscaler, using the FidelityFX DLLs in F. Applies"},
      {"FSR 1.0", none, "AMD's spatial upscaler: scales and sharpens"},
      {"NVIDIA Image Scaling", all, "NVIDIA's spatial upscaler: any GPU"},
      {"dlss", all, "The picture is scaled by the presentation path alone."},
      {"Off", all, "The picture is scaled by the presentation path alone."},
  };
  for (const auto& c : cases) EXPECT_TRUE(upscaling_help_text(c.upscaling, c.dlls).starts_with(c.starts)) << c.upscaling;
}

// Apply, change a setting, the "Restore anyway" prompt, and the restore it carries out.
TEST(GraphicsPage, LowMemoryProfileThroughTheDrawer) {
  SettingsPages s;
  Graphics& g = s.app.config.graphics;
  GraphicsPreset& preset = s.app.config.graphics_preset;
  s.app.config.interface_mode = InterfaceMode::Advanced;
  // The engine's log is where the drawer learns about the graphics card: these lines give its
  // name, that it is integrated, and the 4.0 GB budget and 1.0 GB use expected in the label below.
  qv::test::write_file(s.play() / "ravk.log",
                       "[gfx] using GPU 0: Test iGPU (driver 1)\n[gfx] integrated GPU\n"
                       "[gfx] video memory: 1.0 GB in use of a 4.0 GB budget\n");
  s.frame();
  const gui::AccessNode* header = s.node(Role::Button, "Memory profile");
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->value, "Low Memory recommended");
  EXPECT_TRUE(header->selected);  // the class opens it while nothing is remembered
  EXPECT_TRUE(s.has_label("Test iGPU (shared with the system)  \u00b7  4.0 GB video budget, 1.0 GB used in the last run"));
  EXPECT_TRUE(s.has_label("\u2022 Output: 1280 \u00d7 720 (was Native display)"));
  EXPECT_NE(s.node(Role::Button, "Not now"), nullptr);

  // A full copy from before the profile, needed twice: to work out what the profile should
  // produce, and to compare with the settings after the restore.
  const Graphics before = g;
  s.click(Role::Button, "Apply Low Memory");
  EXPECT_EQ(g, low_memory_profile(before));
  EXPECT_TRUE(preset.low_memory);
  ASSERT_FALSE(s.app.toasts.empty());
  EXPECT_TRUE(s.app.toasts.back().text.starts_with("Low Memory applied: Output: 1280 \u00d7 720 (was Native display); "));
  EXPECT_EQ(s.node(Role::Button, "Memory profile")->value, "Low Memory on");
  EXPECT_EQ(s.node(Role::Button, "Not now"), nullptr);
  EXPECT_TRUE(s.has_label("The current graphics settings already match the profile.") == false);

  s.choose("res", "1920 \u00d7 1080");
  // The list is measured against the settings saved before the profile was applied, so it still
  // says "was Native display" and not 1280 × 720, the profile's own output.
  EXPECT_TRUE(s.has_label("\u2022 Output: 1920 \u00d7 1080 (was Native display)"));
  s.click(Role::Button, "Restore settings from before Low Memory");
  ASSERT_TRUE(s.app.pending_confirm);
  EXPECT_EQ(s.app.pending_confirm->action, ConfirmAction::RestoreLowMemory);
  EXPECT_EQ(g.resolution, "1920 \u00d7 1080");  // nothing changes before the confirmation
  // A setting was changed after the profile was applied, and restoring will overwrite that change,
  // so the button asks with stronger words.
  EXPECT_EQ(restore_low_memory_button(g, preset), "Restore anyway");
  // The prompt is put away and the restore called directly, so this part does not depend on the
  // modal being drawn.
  s.app.pending_confirm.reset();
  const SettingsNotice done = restore_low_memory(g, preset);  // what the modal's confirmation does
  EXPECT_EQ(done.tone, Tone::Success);
  // The whole group returns to its earlier state, including the resolution chosen after the
  // profile was applied.
  EXPECT_EQ(g, before);
  s.frame();
  EXPECT_EQ(s.node(Role::Button, "Memory profile")->value, "Low Memory recommended");
  s.click(Role::Button, "Not now");
  // Declining is remembered in the preset's own settings, and the button goes away with it.
  EXPECT_TRUE(preset.dismissed);
  EXPECT_EQ(s.node(Role::Button, "Not now"), nullptr);
}

// One change end to end: the page changes `Config` only; the autosave stores
// it; Play's writer puts it into the engine's files; the sync line follows.
TEST(GraphicsPage, AChangeWaitsForPlayAndThenMatches) {
  QV_NEEDS_POSIX_TOOLS();
  SettingsPages s;
  Graphics& g = s.app.config.graphics;
  s.app.config.interface_mode = InterfaceMode::Advanced;
  qv::test::write_file(s.play() / "ravk.ini", "[engine]\nbuilt_by = 0.1.40\n");
  AppliedKeys applied;
  // Does the two things a start of the game does to the files: it writes the settings and then
  // records which keys were applied. The record is shared by the later calls. An assertion that
  // fails in here leaves this lambda, not the test.
  auto play = [&] {
    ASSERT_TRUE(write_engine_ini(s.play(), g, s.app.config.audio.master, UpscalerDlls{}, applied));
    write_applied_keys(applied);
  };
  play();
  // The read-back keeps a result for one second: wait for the files' next state.
  auto settled = [&](std::string_view line) { return s.wait_for([&] { return s.has_label(line); }); };
  ASSERT_TRUE(s.wait_for([&] { return s.node(Role::Button, "What the game will start with") != nullptr; }));
  s.click(Role::Button, "What the game will start with");
  ASSERT_TRUE(settled("The game's files match this page."));
  // Saved before the sums are taken, so that a later difference in config.json comes from the
  // switch and not from settings that had yet to be stored.
  s.autosave();
  const std::string config = sha256(s.per_user() / "config.json"), ravk = sha256(s.play() / "ravk.ini"),
                    controls = sha256(s.play() / "controls.ini");

  s.click(Role::Switch, "VSync");
  EXPECT_FALSE(g.vsync);
  EXPECT_TRUE(s.has_label("Waiting for the game's next start: vsync."));
  s.autosave();
  // The launcher's own file changes at once, while both engine files keep their sums: the new
  // value waits in config.json until the game is started.
  EXPECT_NE(sha256(s.per_user() / "config.json"), config);
  EXPECT_EQ(python_json(s.per_user() / "config.json", "['graphics']['vsync']"), "False");
  EXPECT_EQ(sha256(s.play() / "ravk.ini"), ravk);
  EXPECT_EQ(sha256(s.play() / "controls.ini"), controls);

  play();
  // Reads both engine files into one set of sections, so the test does not care which of them
  // holds the key. The value is the engine's "0", not a word such as "False".
  const std::string key = qv::test::command_output(fmt::format(
      "python3 -c \"import configparser; c = configparser.ConfigParser(); c.read(['{}', '{}']); "
      "print(c['display']['vsync'], end='')\"",
      (s.play() / "controls.ini").string(), (s.play() / "ravk.ini").string()));
  EXPECT_EQ(key, "0");
  EXPECT_TRUE(settled("The game's files match this page."));

  s.click(Role::Switch, "VSync");  // reverting waits the same way
  // The engine's files still say off from the last start, so turning the switch back on is a new
  // difference, even though it is where the test began.
  EXPECT_TRUE(s.has_label("Waiting for the game's next start: vsync."));
  play();
  EXPECT_TRUE(settled("The game's files match this page."));
}

// The Render scale row of the router's Standard view says which control set
// the picture size.
TEST(GraphicsPage, RenderScaleRowNamesWhoSetThePictureSize) {
  SettingsPages s;
  Graphics& g = s.app.config.graphics;
  g.resolution = "1920 \u00d7 1080";
  const std::string help =
      "Internal resolution relative to the output; the upscaler fills the rest. Applies at the next start.";
  s.frame();
  EXPECT_TRUE(s.has_label(help + " The picture is 1920 \u00d7 1080, set by Render scale."));
  // Stores an exact size together with who set it; the row then names the in-game menu instead of
  // the scale.
  set_exact_picture(g, 2560, 1440, kPictureByMenu);
  s.frame();
  EXPECT_TRUE(s.has_label(help + " The picture is 2560 \u00d7 1440, set in Tarnwick's in-game menu; moving Render "
                                 "scale sizes it from the scale again."));
  g.resolution = "Native display";
  g.render_scale = 1.25f;  // the exact size lapses, and native has no size of the launcher's
  s.frame();
  // With neither an exact size nor a chosen resolution there is no size to name, so the help
  // stands without its second sentence.
  EXPECT_TRUE(s.has_label(help));
}

TEST(AudioPage, MixSlidersAndTheLiveDrawer) {
  SettingsPages s;
  Audio& a = s.app.config.audio;
  s.app.page = Page::Audio;
  a.master = 0.85f;
  s.frame();
  EXPECT_EQ(s.node(Role::Slider, "Master")->value, "85 %");
  // No engine files yet: no drawer, once the read-back's second has passed.
  EXPECT_TRUE(s.wait_for([&] { return s.node(Role::Button, "What the game will start with") == nullptr; }));
  EXPECT_TRUE(s.has_label("System default"));

  // The volume is in controls.ini, and the drawer appears once the engine's files exist. At 0.50
  // it differs from the page's 0.85, which gives the waiting line something to report.
  qv::test::write_file(s.play() / "controls.ini", "[audio]\nvolume = 0.50\n");
  qv::test::write_file(s.play() / "ravk.ini", "[engine]\nbuilt_by = 0.1.40\n");
  ASSERT_TRUE(s.wait_for([&] {
    const gui::AccessNode* drawer = s.node(Role::Button, "What the game will start with");
    // The drawer may not have appeared yet, so the pointer is tested before its value is read; the
    // wait goes on until both hold.
    return drawer && drawer->value == "Master 50 %";
  }));
  s.click(Role::Button, "What the game will start with");
  EXPECT_TRUE(s.has_label("Waiting for the game's next start: master volume."));

  // Press the Master slider at 40 %: the field takes 0.4, not rounded again.
  const gui::AccessNode* master = s.node(Role::Slider, "Master");
  float text_w = 0;
  s.host->frame([&] {
    text_w = slider_value_width(0, 100, 0, " %");  // the column of 0..100 %, wider than "85 %"
    draw_settings_page(s.app);
  });
  // The same track as on the Graphics page: 2 pixels in on the left, and 12 pixels between its end
  // and the value column.
  const float left = master->rect.left + 2, right = master->rect.right - text_w - 12;
  s.host->click(left + (right - left) * 0.4f, (master->rect.top + master->rect.bottom) / 2,
                [&] { draw_settings_page(s.app); });
  // The pointer is taken to a whole pixel, so the result may be off by up to one pixel's share of
  // the track; 0.006 allows for that on a track of about 167 pixels or more.
  EXPECT_NEAR(a.master, 0.4f, 0.006f);
  // The engine's key carries two decimals, while the field keeps what the slider computed.
  EXPECT_EQ(audio_sync_keys(a.master).at("audio.volume"), fmt::format("{:.2f}", a.master));
  // Moving one slider must leave the others alone; Music still has the value it started with.
  EXPECT_EQ(a.music, 0.85f);
  EXPECT_EQ(s.node(Role::Slider, "Music")->value, "85 %");
}

}  // namespace

/*
 * Compares graphics and audio settings with an earlier state or with the game's files, and checks
 * the sentences that report the result. The first tests stay in memory: they change a default
 * Graphics, or apply a preset to it, and look at the fields and texts that follow. The sync tests
 * sort differing keys into those waiting for the next start and those changed in the game, first
 * from plain maps and then from files a Play has written. That last path needs its order: write
 * the engine files, save the applied record, then read both sides back.
 */
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarnwick/engine/graphics_changes.h"
#include "tarnwick/engine/settings_readback.h"
#include "tarnwick/engine/tests/play_folder.h"

namespace {

using namespace tarnwick;
using Lines = std::vector<std::string>;

// A case names only what differs from the defaults, and the defaults are also the old side of the
// comparison.
Graphics with(auto change) {
  Graphics g;
  change(g);
  return g;
}

TEST(GraphicsChanges, OneLinePerDifferenceInOrder) {
  // Lines compare settings as the user sees them: a render scale that moves by less than 0.001
  // gives no line, and 1.2345 is shown as 1.23. Texts are not folded, so "off" against "Off" is a
  // difference.
  const struct {
    const char* what;
    Graphics now;
    Lines want;
  } cases[] = {
      {"nothing", Graphics{}, {}},
      {"render scale within 0.001", with([](Graphics& g) { g.render_scale = 1.0005f; }), {}},
      {"render scale", with([](Graphics& g) { g.render_scale = 1.2345f; }), {"Render scale: 1.23\u00d7 (was 1.00\u00d7)"}},
      {"fields outside the list", with([](Graphics& g) { g.vsync = false, g.aspect = "21:9", g.gpu = "Discrete"; }),
       {}},
      {"every listed field, in order", with([](Graphics& g) {
         // The fields are set in another order than the lines appear, so the order must come from
         // the function. Thread count, priority and efficiency mode share one line, which gives
         // the new state without a "was" part; a change in one of them is enough to produce it.
         g.compile_eco = false, g.astc_quality = "Fast", g.frame_gen = "FSR 3 Frame Generation";
         g.upscale_quality = "Quality", g.upscaling = "DLSS", g.scene_scale = 50, g.resolution = "1920 \u00d7 1080";
       }),
       {"Output: 1920 \u00d7 1080 (was Native display)", "Scene scale: 50 % (was 100 %)",
        "Upscaling: DLSS (was Off)", "Upscaler quality: Quality (was Native)",
        "Frame generation: FSR 3 Frame Generation (was Off)", "Texture quality: Fast (was High)",
        "Shader compilation: 2 threads, idle priority, efficiency mode off"}},
      {"one thread, Unicode lower case", with([](Graphics& g) { g.compile_threads = 1, g.compile_priority = "\u00dcBER"; }),
       {"Shader compilation: 1 thread, \u00fcber priority, efficiency mode on"}},
      {"texts compare by bytes", with([](Graphics& g) { g.upscaling = "off"; }), {"Upscaling: off (was Off)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(graphics_changes(Graphics{}, c.now), c.want) << c.what;
}

TEST(GraphicsPresets, SixFieldsAndTheActivityLine) {
  Graphics g = with([](Graphics& x) {
    x.upscaling = "DLSS", x.upscale_quality = "Quality", x.scene_scale = 50, x.frame_gen = "FSR 3 Frame Generation";
    x.frame_limit = 144, x.vsync = false, x.shader_precompile = false, x.sharpening = "Off";
  });
  EXPECT_EQ(preset_summary_text(g), "Current: 1.00\u00d7 render scale \u00b7 DLSS \u00b7 144 fps cap \u00b7 on demand shading");
  // The expected state starts as a copy, so upscaler quality, scene scale and frame generation,
  // which the preset does not set, must come through unchanged.
  Graphics want = g;
  want.render_scale = 0.75f, want.upscaling = "FSR 1.0", want.sharpening = "Default";
  want.frame_limit = 60, want.vsync = true, want.shader_precompile = true;
  EXPECT_EQ(apply_graphics_preset(g, 0), "Performance graphics preset applied");
  EXPECT_EQ(g, want);
  EXPECT_EQ(preset_summary_text(g), "Current: 0.75\u00d7 render scale \u00b7 FSR 1.0 \u00b7 60 fps cap \u00b7 precompiled shading");
  EXPECT_EQ(apply_graphics_preset(g, 2), "Quality graphics preset applied");
  // Applying the same preset again must change nothing, so a preset sets fixed values and does not
  // build on the ones it finds.
  const Graphics quality = g;
  EXPECT_EQ(apply_graphics_preset(g, 2), "Quality graphics preset applied");
  EXPECT_EQ(g, quality);
  EXPECT_EQ(std::tie(g.render_scale, g.upscaling, g.sharpening), std::make_tuple(1.0f, "Off", "High"));
  EXPECT_EQ(apply_graphics_preset(g, 1), "Balanced graphics preset applied");
  // Sharpening was High from the Quality preset, so Balanced has to set it back itself.
  EXPECT_EQ(g.sharpening, "Default");
}

TEST(ShaderCompilation, ThreadLabelsPresetsAndStatus) {
  // Labels are matched against a fixed list and not read as numbers: "5", "7" and "12" give 0, the
  // same as Automatic and an empty text.
  const std::pair<const char*, uint32_t> labels[] = {{"Automatic", 0}, {"1", 1}, {"4", 4}, {"6", 6}, {"8", 8},
                                                     {"5", 0},         {"7", 0}, {"0", 0}, {"12", 0}, {"", 0}};
  for (const auto& [label, want] : labels) EXPECT_EQ(compile_threads_from_label(label), want) << label;
  for (uint32_t n : {0u, 1u, 2u, 3u, 4u, 6u, 8u}) EXPECT_EQ(compile_threads_from_label(compile_threads_label(n)), n);
  // 5 has no label of its own, so its label reads back as 0 and the count does not survive the
  // round trip.
  EXPECT_EQ(compile_threads_from_label(compile_threads_label(5)), 0u);

  Graphics g;
  EXPECT_EQ(compile_status_text(g), "2 threads \u00b7 idle");
  apply_cpu_preset(g, kCpuPresets[2]);
  EXPECT_EQ(std::tie(g.compile_threads, g.compile_priority, g.compile_eco), std::make_tuple(4u, "Below normal", false));
  EXPECT_EQ(compile_status_text(g), "4 threads \u00b7 below normal");
  apply_cpu_preset(g, kCpuPresets[0]);
  EXPECT_EQ(compile_status_text(g), "1 threads \u00b7 idle");
  g.compile_threads = 0;
  EXPECT_EQ(compile_status_text(g), "0 threads \u00b7 idle");
}

// A key is out of step when the file's text differs from the launcher's. If the launcher's text
// equals the applied one, the game made the change (second list); otherwise the key waits for the
// next start (first list). A key missing from the files waits too, unless it was already applied,
// in which case it is in neither list.
TEST(SyncState, KeysFilesAndAppliedValues) {
  using Map = qv::json::StringMap;
  // Several keys can share a label. In the resolution case the width and the output were never
  // applied and wait, while the height reads 900 against an applied 1080, so "resolution" stands
  // once in each list. Values are compared as texts: "1.00" and "1.0" differ.
  const struct {
    const char* what;
    Map launcher, files, applied;
    SyncState want;
  } cases[] = {
      {"in step", {{"display.vsync", "on"}}, {{"display.vsync", "on"}}, {}, {}},
      {"never written", {{"display.vsync", "on"}}, {{"display.vsync", "off"}}, {}, {{"vsync"}, {}}},
      {"written, then changed in the game", {{"display.window_mode", "borderless"}},
       {{"display.window_mode", "windowed"}}, {{"display.window_mode", "borderless"}}, {{}, {"display mode"}}},
      {"changed in the launcher since", {{"display.vsync", "on"}}, {{"display.vsync", "off"}},
       {{"display.vsync", "off"}}, {{"vsync"}, {}}},
      {"written, then deleted from both files", {{"display.vsync", "on"}}, {}, {{"display.vsync", "on"}}, {}},
      {"missing from the files, never written", {{"display.vsync", "on"}}, {}, {}, {{"vsync"}, {}}},
      {"sorted by bytes", {{"display.vsync", "on"}, {"display.aspect", "1.7778"}, {"upscale.mode", "fsr"}}, {}, {},
       {{"aspect ratio", "upscaling", "vsync"}, {}}},
      {"one label once, in both lists",
       {{"display.width", "2560"}, {"display.height", "1080"}, {"ravk.output", "1920x1080"}},
       {{"display.height", "900"}}, {{"display.height", "1080"}}, {{"resolution"}, {"resolution"}}},
      {"keys outside the table", {{"upscale.quality", "native"}, {"gfx.gpu", "auto"}}, {}, {}, {}},
      {"exact texts, exact keys", {{"audio.volume", "1.00"}, {"Display.vsync", "on"}}, {{"audio.volume", "1.0"}}, {},
       {{"master volume"}, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(diff_engine_ini_settings(c.launcher, c.files, c.applied), c.want) << c.what;

  // An empty state still gives one line; otherwise a line appears for each list that holds
  // something, with the labels in the order given.
  EXPECT_EQ(sync_lines({}), Lines{"The game's files match this page."});
  EXPECT_EQ(sync_lines({{"render scale", "resolution"}, {"display mode"}}),
            (Lines{"Waiting for the game's next start: render scale, resolution.",
                   "Changed in the game's own menu, so the launcher leaves it alone: display mode."}));
}

TEST(SyncState, AudioKeyAsPlayWritesIt) {
  // The volume is held between 0 and 1 and written with two decimals, so 1.5 becomes 1.00 and -1
  // becomes 0.00.
  const std::pair<float, const char*> cases[] = {{0.85f, "0.85"}, {1.0f, "1.00"}, {1.5f, "1.00"}, {-1.0f, "0.00"}};
  for (const auto& [master, want] : cases) EXPECT_EQ(audio_sync_keys(master).at("audio.volume"), want) << master;
}

// The fewest digits that, divided by 100, read back as the same volume; the
// volume times 100 would show binary noise (0.555f * 100 is 55.50000071525574).
TEST(SyncState, VolumePercentReadsBackAsTheVolume) {
  // Nothing is clamped here, unlike the key written for the game: 1.5 shows as 150 and -0.25 as
  // -25. Very small and very large values take the exponent form.
  const std::pair<float, const char*> cases[] = {
      {0.555f, "55.5"},       {1.0f, "100"},          {0.1f, "10"},      {0.5f, "50"},     {0.855f, "85.5"},
      {0.0f, "0"},            {0.123456789f, "12.345679"},               {1.5f, "150"},    {-0.25f, "-25"},
      {0.00001f, "0.001"},    {1e-30f, "1e-28"},      {3e20f, "3e22"},
  };
  for (const auto& [volume, want] : cases) {
    const std::string text = volume_percent_text(volume);
    EXPECT_EQ(text, want) << volume;
    // The division is done in double and narrowed to float at the end; a float division could land
    // on a neighbouring value.
    EXPECT_EQ(float(std::strtod(text.c_str(), nullptr) / 100.0), volume) << text;
  }
  // One digit fewer no longer reads back: the shortest, not merely a short one.
  EXPECT_NE(float(12.34568 / 100.0), 0.123456789f);
  EXPECT_EQ(volume_percent_text(std::numeric_limits<float>::infinity()), "inf");
}

// Play wrote 1920 × 1080; the player then picks 2560 × 1440 in the launcher.
TEST(SyncState, AfterAPlayThroughTheFiles) {
  test::PlayFolder folder;
  Graphics g = with([](Graphics& x) { x.resolution = "1920 \u00d7 1080"; });
  AppliedKeys applied;
  ASSERT_TRUE(folder.write(g, applied, 0.5f));
  // Saving the record is a step apart from writing the engine files.
  write_applied_keys(applied);
  auto state = [&](const Graphics& now, float master) {
    // A new cache for each call makes sure the files are read again and no earlier result is
    // reused.
    auto settings = EngineSettingsCache().read();
    EXPECT_TRUE(settings);
    return diff_engine_ini_settings(graphics_ini_keys(now, master, UpscalerDlls{}), settings->raw);
  };
  EXPECT_EQ(state(g, 0.5f), SyncState{});
  g.resolution = "2560 \u00d7 1440";
  // One choice moves two labels, because the render width and height follow from the output size:
  // at scale 1.0 the width goes from 1920 to 2560.
  EXPECT_EQ(sync_lines(state(g, 0.5f)), Lines{"Waiting for the game's next start: render scale, resolution."});
  // Only the audio key is handed in, so the resolution still waiting in `g` is not reported; 0.80
  // against the 0.50 that Play wrote is.
  EXPECT_EQ(diff_engine_ini_settings(audio_sync_keys(0.8f), EngineSettingsCache().read()->raw),
            (SyncState{{"master volume"}, {}}));
}

}  // namespace

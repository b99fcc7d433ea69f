// The engine settings writer on a real play folder: the key table, the first
// and later Plays, the game's own changes, the faults it must not make.

#include <map>

#include <gtest/gtest.h>

#include "tarnwick/data/engine_folder.h"
#include "tarnwick/engine/engine_settings.h"
#include "tarnwick/engine/ini.h"
#include "apps/tarnwick/engine/tests/play_folder.h"

namespace {

using namespace tarnwick;
using qv::test::read_file_text;
using qv::test::write_file;
using tarnwick::test::LauncherEnv;
using tarnwick::test::PlayFolder;
namespace fs = std::filesystem;

using Map = std::map<std::string, std::string>;

// Both arguments feed the size keys; the other settings keep their defaults.
Graphics with(std::string resolution, float scale) {
  Graphics g;
  g.resolution = std::move(resolution);
  g.render_scale = scale;
  return g;
}

// Only the keys a case lists are looked up, so a case can stay short and says nothing about the
// other keys that come out.
TEST(GraphicsIniKeys, EdgeCases) {
  // An empty text cannot mark a missing key, because gfx.gpu is expected to be present and empty
  // in some cases. This one-byte text is not an expected value anywhere in the table.
  const std::string none = "\x01";  // the key is not produced
  struct Case {
    const char* what;
    Graphics g;
    float volume;
    UpscalerDlls dlls;
    Map keys;
  };
  // The upscalers fall back differently when their files are not there: DLSS turns to off, while
  // XeSS and FSR 3.1 turn to fsr1. The key naming the DLL appears only together with the mode that
  // uses it.
  Graphics dlss;
  dlss.upscaling = "DLSS";
  Graphics xess;
  xess.upscaling = "XeSS";
  Graphics fsr3;
  fsr3.upscaling = "FSR 3.1";
  // The count goes to three keys and is capped at 8, so 12 becomes 8. Zero is no count at all: the
  // three keys are then left out instead of being written as 0.
  Graphics threads;
  threads.compile_threads = 12;
  Graphics no_threads;
  no_threads.compile_threads = 0;
  // The scene scale is held between 25 and 100: 10 is raised to 25 and 150 lowered to 100.
  Graphics scene_low;
  scene_low.scene_scale = 10;
  Graphics scene_high;
  scene_high.scene_scale = 150;
  // These fields show how texts are turned into key values: the texture quality is lower-cased and
  // keeps its space ("very high"), while the upscaler quality gets an underscore
  // ("ultra_performance").
  Graphics texts;
  texts.display_mode = "Exclusive fullscreen";
  texts.vsync = false;
  texts.frame_limit = 144;
  texts.astc_quality = "Very HIGH";
  texts.sharpening = "Low";
  texts.upscale_quality = "Ultra performance";
  texts.frame_gen = "FSR 3 Frame Generation";
  texts.dlss_upscaler = "TAAU";
  texts.gpu = "Discrete";
  texts.compile_priority = "Below normal";
  texts.compile_eco = false;
  // A text that matches no known one falls to a fixed value and not to an error: the display mode
  // to windowed, sharpening to 0.8, the GPU to an empty text and upscaling to off.
  Graphics near_texts;  // comparisons are exact
  near_texts.display_mode = "borderless window";
  near_texts.sharpening = "high";
  near_texts.gpu = "integrated";
  near_texts.upscaling = "fsr 1.0";
  // The DLSS and XeSS keys repeat these paths as given; the test creates nothing there.
  const fs::path sl = "/u/streamline", xe = "/u/xess";
  // Render sizes are the output size times the scale, rounded, then lowered to an even number: 720
  // × 0.51 = 367.2 gives 367, then 366, while 720 × 0.54375 = 391.5 gives 392, where cutting off
  // would end at 390. The scale is first held between 0.5 and 2.0, so 1280 × 3.0 becomes 2560.
  // With a native display there is no size to multiply, so a percentage is written instead, with
  // both render sizes 0, and nothing at all when the scale is within 0.001 of 1.0.
  const Case cases[] = {
      {"1080p at 0.75", with("1920 \u00d7 1080", 0.75f), 1.0f, {},
       {{"display.width", "1920"}, {"display.height", "1080"}, {"display.render_width", "1440"},
        {"display.render_height", "810"}, {"display.render_scale", none}, {"ravk.output", "1080p"}}},
      {"720p at 0.51: rounded, then made even", with("1280 \u00d7 720", 0.51f), 1.0f, {},
       {{"display.render_width", "652"}, {"display.render_height", "366"}, {"ravk.output", "720p"}}},
      {"f32 product 391.5, halves away from zero", with("1280 \u00d7 720", 0.54375f), 1.0f, {},
       {{"display.render_width", "696"}, {"display.render_height", "392"}}},
      {"scale 3.0 is 2.0", with("1280 \u00d7 720", 3.0f), 1.0f, {},
       {{"display.render_width", "2560"}, {"display.render_height", "1440"}}},
      {"scale 0.2 is 0.5", with("3840 \u00d7 2160", 0.2f), 1.0f, {},
       {{"display.render_width", "1920"}, {"display.render_height", "1080"}, {"ravk.output", "2160p"}}},
      {"1440p", with("2560 \u00d7 1440", 1.0f), 1.0f, {},
       {{"display.render_width", "2560"}, {"ravk.output", "1440p"}}},
      {"native at 1.5", with("Native display", 1.5f), 1.0f, {},
       {{"display.render_width", "0"}, {"display.render_height", "0"}, {"display.render_scale", "150"},
        {"display.width", none}, {"display.height", none}, {"ravk.output", "console"}}},
      {"native at 1.0: no size key", with("Native display", 1.0f), 1.0f, {},
       {{"display.render_width", none}, {"display.render_height", none}, {"display.render_scale", none}}},
      {"native within 0.001 of 1.0", with("Native display", 1.0009f), 1.0f, {}, {{"display.render_scale", none}}},
      {"native at 0.75", with("Native display", 0.75f), 1.0f, {}, {{"display.render_scale", "75"}}},
      {"a preset written with x is native", with("1920 x 1080", 0.75f), 1.0f, {},
       {{"ravk.output", "console"}, {"display.width", none}, {"display.render_scale", "75"}}},
      {"volume 1.3", {}, 1.3f, {}, {{"audio.volume", "1.00"}}},
      {"volume -0.5", {}, -0.5f, {}, {{"audio.volume", "0.00"}}},
      {"volume 0.855 as f32 is above the half", {}, 0.855f, {}, {{"audio.volume", "0.86"}}},
      {"defaults", {}, 1.0f, {},
       {{"display.window_mode", "borderless"}, {"display.vsync", "1"}, {"display.aspect", "16:9"},
        {"display.fps_limit", "60"}, {"display.astc_quality", "high"}, {"upscale.mode", "off"},
        {"upscale.sharpness", "0.8"}, {"upscale.quality", "native"}, {"upscale.scene_scale", "100"},
        {"dlss.frame_gen", "0"}, {"dlss.upscaler", "auto"}, {"gfx.gpu", ""}, {"nvn.gpl_threads", "2"},
        {"nvn.prewarm_threads", "2"}, {"nvn.shader_preload_threads", "2"}, {"nvn.compile_priority", "idle"},
        {"nvn.compile_eco", "1"}, {"upscale.fsr_dll", none}, {"upscale.dlss_dll", none},
        {"upscale.xess_dll", none}}},
      {"other texts", texts, 1.0f, {},
       {{"display.window_mode", "exclusive"}, {"display.vsync", "0"}, {"display.fps_limit", "144"},
        {"display.astc_quality", "very high"}, {"upscale.sharpness", "0.45"},
        {"upscale.quality", "ultra_performance"}, {"dlss.frame_gen", "fsr3"}, {"dlss.upscaler", "taau"},
        {"gfx.gpu", "discrete"}, {"nvn.compile_priority", "below"}, {"nvn.compile_eco", "0"}}},
      {"texts compared exactly", near_texts, 1.0f, {},
       {{"display.window_mode", "windowed"}, {"upscale.sharpness", "0.8"}, {"gfx.gpu", ""},
        {"upscale.mode", "off"}}},
      {"compile_threads 12", threads, 1.0f, {},
       {{"nvn.gpl_threads", "8"}, {"nvn.prewarm_threads", "8"}, {"nvn.shader_preload_threads", "8"}}},
      {"compile_threads 0", no_threads, 1.0f, {},
       {{"nvn.gpl_threads", none}, {"nvn.prewarm_threads", none}, {"nvn.shader_preload_threads", none}}},
      {"scene_scale 10", scene_low, 1.0f, {}, {{"upscale.scene_scale", "25"}}},
      {"scene_scale 150", scene_high, 1.0f, {}, {{"upscale.scene_scale", "100"}}},
      {"DLSS without Streamline", dlss, 1.0f, {}, {{"upscale.mode", "off"}, {"upscale.dlss_dll", none}}},
      {"DLSS with Streamline", dlss, 1.0f, {.fsr = {}, .streamline = sl, .xess = {}},
       {{"upscale.mode", "dlss"}, {"upscale.dlss_dll", "/u/streamline"}}},
      {"XeSS without its DLL", xess, 1.0f, {}, {{"upscale.mode", "fsr1"}}},
      {"XeSS with it", xess, 1.0f, {.fsr = {}, .streamline = {}, .xess = xe}, {{"upscale.mode", "xess"}, {"upscale.xess_dll", "/u/xess"}}},
      {"FSR 3.1 with a folder but no DLL in it", fsr3, 1.0f, {.fsr = fs::path("/nowhere"), .streamline = {}, .xess = {}},
       {{"upscale.mode", "fsr1"}, {"upscale.fsr_dll", none}}},
  };
  for (const auto& c : cases) {
    const EngineKeys keys = graphics_ini_keys(c.g, c.volume, c.dlls);
    for (const auto& [key, value] : c.keys) {
      // The lookup is compared with end() before its value is read, so a missing key fails the
      // expectation and prints "(none)" without touching an invalid iterator.
      auto it = keys.find(key);
      if (value == none)
        EXPECT_EQ(it, keys.end()) << c.what << ": " << key;
      else
        EXPECT_TRUE(it != keys.end() && it->second == value)
            << c.what << ": " << key << " = " << (it == keys.end() ? "(none)" : it->second);
    }
  }
}

// Comparing contents would not reveal a file rewritten with the same bytes; the write time does.
fs::file_time_type mtime(const fs::path& p) { return fs::last_write_time(p); }

TEST(WriteEngineIni, FirstPlayThenNothingToWrite) {
  PlayFolder f;
  AppliedKeys applied;
  // The value tells whether anything was written: true here, false when the files already fit.
  // Where a test uses ASSERT_TRUE on this call, it asks only that the call succeeded.
  ASSERT_EQ(f.write(Graphics{}, applied), true);
  // The whole text is compared, so the order of sections and keys and the blank lines between
  // sections are part of what is kept.
  EXPECT_EQ(read_file_text(f.controls()),
            "[meta]\n"
            "defaults_rev = 1\n"
            "\n"
            "[audio]\n"
            "volume = 1.00\n"
            "\n"
            "[display]\n"
            "window_mode = borderless\n"
            "vsync = 1\n"
            "fps_limit = 60\n"
            "astc_quality = high\n"
            "aspect = 16:9\n"
            "\n"
            "[upscale]\n"
            "sharpness = 0.8\n"
            "scene_scale = 100\n"
            "quality = native\n"
            "mode = off\n");
  // The text that was in ravk.ini before stays in front unchanged, and new sections follow it. The
  // mods path is written with forward slashes.
  const std::string ravk = read_file_text(f.ravk());
  EXPECT_TRUE(ravk.starts_with(fmt::format("{}\n[fs]\nmods = {}\n\n[dlss]\nupscaler = auto\nframe_gen = 0\n",
                                           PlayFolder::kRavk, slash_path_text(f.play() / "mods"))))
      << ravk;
  const EngineKeys keys = graphics_ini_keys(Graphics{}, 1.0f, {});
  EXPECT_EQ(applied, keys);  // every key written is recorded; fs.mods is not

  // A second Play with nothing changed writes nothing.
  const auto ravk_time = mtime(f.ravk()), controls_time = mtime(f.controls());
  // A copy is passed in, so the record from the first Play stays available for the comparison
  // below.
  AppliedKeys again = applied;
  ASSERT_EQ(f.write(Graphics{}, again), false);
  EXPECT_EQ(mtime(f.ravk()), ravk_time);
  EXPECT_EQ(mtime(f.controls()), controls_time);
  EXPECT_EQ(again, applied);

  // applied.json deleted: the keys are found in the files, nothing is rewritten.
  AppliedKeys lost;
  ASSERT_EQ(f.write(Graphics{}, lost), false);
  // The record is rebuilt in full from the matching values. Without that, a later change made in
  // the game could not be told from a value the launcher had yet to write.
  EXPECT_EQ(lost, applied);
  EXPECT_EQ(mtime(f.controls()), controls_time);
}

// Three values decide about a key: what the launcher wants, what it last applied, and what the
// file holds. Wanted borderless, applied borderless and found windowed means the game changed it,
// so it stays. Wanted exclusive and applied borderless means the launcher changed it, so the file
// is overwritten.
TEST(WriteEngineIni, TheGamesOwnChangeStaysUntilTheLauncherChanges) {
  PlayFolder f;
  AppliedKeys applied;
  ASSERT_TRUE(f.write(Graphics{}, applied));
  EXPECT_EQ(applied.at("display.window_mode"), "borderless");
  // The game's menu switched to windowed, and its upscaler in ravk.ini.
  write_file(f.controls(), merge_ini_key(read_file_text(f.controls()), "display", "window_mode", "windowed"));
  // upscale.mode stands in both files, and only the copy in ravk.ini is changed here, so the two
  // now disagree.
  write_file(f.ravk(), merge_ini_key(read_file_text(f.ravk()), "upscale", "mode", "fsr1"));
  const std::string ravk_before = read_file_text(f.ravk());
  const std::string controls_before = read_file_text(f.controls());
  ASSERT_EQ(f.write(Graphics{}, applied), false);
  EXPECT_EQ(read_file_text(f.controls()), controls_before);
  EXPECT_EQ(read_file_text(f.ravk()), ravk_before);
  EXPECT_EQ(read_ini_file(f.controls()).at("display.window_mode"), "windowed");
  // controls.ini still says off for the upscaler: compared with ravk.ini only, it is left alone.
  EXPECT_EQ(read_ini_file(f.controls()).at("upscale.mode"), "off");

  Graphics exclusive;
  exclusive.display_mode = "Exclusive fullscreen";
  ASSERT_EQ(f.write(exclusive, applied), true);
  EXPECT_EQ(read_ini_file(f.controls()).at("display.window_mode"), "exclusive");
  EXPECT_EQ(applied.at("display.window_mode"), "exclusive");
  // Only the key whose wanted value moved is written. The upscaler is still wanted as off and was
  // applied as off, so the game's fsr1 outlives this Play.
  EXPECT_EQ(read_ini_file(f.ravk()).at("upscale.mode"), "fsr1");
}

TEST(WriteEngineIni, KeysNoLongerProducedGoOnlyWhileTheyHoldTheAppliedValue) {
  PlayFolder f;
  AppliedKeys applied;
  // 1920 × 0.75 gives the recorded width of 1440, and 1080 × 0.75 a height of 810, the value the
  // game then replaces with 700.
  ASSERT_TRUE(f.write(with("1920 \u00d7 1080", 0.75f), applied));
  EXPECT_EQ(applied.at("display.render_width"), "1440");
  // The game changed the render height in its menu.
  write_file(f.controls(), merge_ini_key(read_file_text(f.controls()), "display", "render_height", "700"));

  // A native display at 1.0 produces none of the four size keys. Three still hold what was
  // applied, so they go from the file and from the record; the height reads 700 against an applied
  // 810 and is kept as the game's own.
  ASSERT_EQ(f.write(with("Native display", 1.0f), applied), true);
  const IniValues controls = read_ini_file(f.controls());
  for (const char* gone : {"display.width", "display.height", "display.render_width"}) {
    EXPECT_FALSE(controls.contains(gone)) << gone;
    EXPECT_FALSE(applied.contains(gone)) << gone;
  }
  EXPECT_EQ(controls.at("display.render_height"), "700");
  // The record keeps 810 and does not take over 700, so the next Play still sees a difference and
  // leaves the key alone.
  EXPECT_EQ(applied.at("display.render_height"), "810");
  // This key is still produced, only with another value, so it is rewritten from 1080p and not
  // removed.
  EXPECT_EQ(read_ini_file(f.ravk()).at("ravk.output"), "console");

  // Nothing more to remove: the next Play writes nothing.
  const auto before = mtime(f.controls());
  ASSERT_EQ(f.write(with("Native display", 1.0f), applied), false);
  EXPECT_EQ(mtime(f.controls()), before);
}

TEST(WriteEngineIni, FailuresWriteNothing) {
  struct Case {
    const char* what;
    std::function<void(const PlayFolder&)> arrange;
    Graphics g;
    std::string error;  // {ravk}, {controls} stand for the paths
  };
  // Written as it stands, this value would end its line and open a section of its own, giving the
  // file a second mods path. The setting has to be refused before any file is touched.
  Graphics broken_aspect;
  broken_aspect.aspect = "16:9\n[fs]\nmods = C:/elsewhere";
  // A lone carriage return counts as a line break too. The valid change of display mode beside it
  // must not reach the files either: one bad value stops the whole write.
  Graphics broken_cr;
  broken_cr.display_mode = "Windowed";
  broken_cr.aspect = "16:9\r";
  // An expected text ending in ": " is only the beginning of the message, for cases where the
  // system words the rest.
  const Case cases[] = {
      {"ravk.ini missing", [](const PlayFolder& f) { fs::remove(f.ravk()); }, {},
       "reading {ravk}: " + qv::Error::os(2).message()},  // ENOENT, ERROR_FILE_NOT_FOUND
      {"ravk.ini not UTF-8", [](const PlayFolder& f) { write_file(f.ravk(), std::string("[a]\nk = \xc3\n")); }, {},
       "reading {ravk}: stream did not contain valid UTF-8"},
      {"controls.ini not UTF-8",
       [](const PlayFolder& f) { write_file(f.controls(), std::string("[pad]\ndeadzone = 0.2 \xff\n")); }, {},
       "reading {controls}: stream did not contain valid UTF-8"},
      {"controls.ini unreadable", [](const PlayFolder& f) { fs::create_directories(f.controls()); }, {},
       "reading {controls}: "},
      {"a line feed in a setting", [](const PlayFolder&) {}, broken_aspect,
       "the setting display.aspect holds a line break"},
      {"a carriage return in a setting", [](const PlayFolder&) {}, broken_cr,
       "the setting display.aspect holds a line break"},
  };
  for (const auto& c : cases) {
    PlayFolder f;
    c.arrange(f);
    // The picture takes in everything below the per-user folder, with folders noted as such, so a
    // leftover temporary file or a new folder would show up as well as changed contents.
    auto snapshot = [&] {
      std::map<fs::path, std::string> files;
      for (const auto& e : fs::recursive_directory_iterator(f.per_user()))
        files[e.path()] = e.is_regular_file() ? read_file_text(e.path()) : "(folder)";
      return files;
    };
    const auto before = snapshot();
    // The record starts with one entry, so a failing write that cleared it or added to it would be
    // noticed.
    AppliedKeys applied{{"display.vsync", "1"}};
    auto r = f.write(c.g, applied);
    ASSERT_FALSE(r) << c.what;
    std::string want = c.error;
    // The lengths 6 and 10 are those of the placeholders "{ravk}" and "{controls}", braces
    // included.
    if (auto at = want.find("{ravk}"); at != std::string::npos) want.replace(at, 6, f.ravk().string());
    if (auto at = want.find("{controls}"); at != std::string::npos) want.replace(at, 10, f.controls().string());
    // The message must also be longer than its expected beginning, so an empty system text does
    // not pass.
    if (want.ends_with(": "))  // the system's own words follow
      EXPECT_TRUE(r.error().text().starts_with(want) && r.error().text().size() > want.size()) << r.error().text();
    else
      EXPECT_EQ(r.error().text(), want) << c.what;
    EXPECT_EQ(snapshot(), before) << c.what;
    EXPECT_EQ(applied, (AppliedKeys{{"display.vsync", "1"}})) << c.what;
  }
}

TEST(AppliedKeys, ReadsOnlyAnObjectOfTexts) {
  PlayFolder f;
  // One wrong part discards the whole record: an empty file, an array, a number as value, text
  // after the object, or a byte that is not UTF-8. The form feed is in the list because JSON's
  // white space is only space, tab, line feed and carriage return, the four that the good text
  // further down uses.
  const std::string bad[] = {"", "[]", "{\"a\": 1}", "{\"a\": \"b\"} x", "{\"a\": \"\xff\"}", "{\"a\": \"b\"}\f"};
  for (const auto& text : bad) {
    write_file(f.applied_json(), text);
    // An unreadable record gives an empty map and no error, the same starting point as a record
    // that was deleted.
    EXPECT_TRUE(read_applied_keys().empty()) << text;
  }
  write_file(f.applied_json(), "{\"a\": \"b\"} \t\r\n");
  EXPECT_EQ(read_applied_keys(), (AppliedKeys{{"a", "b"}}));

  // No data folder: nothing read, nothing written, no folder made.
  f.set_appdata(std::nullopt);
  EXPECT_TRUE(read_applied_keys().empty());
  // No expectation follows: with no data folder the call simply has to return.
  write_applied_keys({{"a", "b"}});
}

TEST(AppliedKeys, TheDataFolderIsNotCreated) {
  LauncherEnv env;
  // The environment has no per-user folder yet, and saving the record must not be what creates it;
  // the record is dropped instead.
  write_applied_keys({{"a", "b"}});
  EXPECT_FALSE(fs::exists(env.per_user()));
}

}  // namespace

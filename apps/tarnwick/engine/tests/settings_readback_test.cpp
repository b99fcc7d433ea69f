/*
 * Two ini texts, controls.ini and ravk.ini, become one typed settings object plus a raw map of
 * their keys, and these tests fix which file wins for which field and how bad values fall back.
 * The conversion tests feed parse_ini with literals; the cache tests write real files into the
 * play folder of a LauncherEnv. Time for the cache comes from a clock moved by hand, while the
 * process-wide read has to poll in real time. The last tests cover helpers that compare, look up
 * and label single values.
 */
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tarnwick/engine/settings_readback.h"
#include "tests/support/launcher_env.h"

namespace {

using namespace tarnwick;
using namespace std::chrono_literals;
using tarnwick::test::LauncherEnv;
namespace fs = std::filesystem;

// The typed fields only; `raw` has a test of its own.
EngineSettings typed(EngineSettings s) {
  // The raw map holds the keys of both inputs, so without this each row of the table would have to
  // repeat its input as a map.
  s.raw.clear();
  return s;
}

TEST(EngineSettingsFrom, FieldsByTheirRules) {
  struct Case {
    const char* what;
    const char* controls;
    const char* ravk;
    // Compared as a whole struct, so a row also fails when some other typed field moves away from
    // its default; {} means that the input changes no typed field.
    EngineSettings want;
  };
  auto with = [](auto change) {
    EngineSettings s;
    change(s);
    return s;
  };
  // Render size is set along with the display size because it is derived even when the ini names
  // none.
  auto size = [](uint32_t w, uint32_t h, uint32_t rw, uint32_t rh) {
    EngineSettings s;
    s.width = w, s.height = h, s.render_width = rw, s.render_height = rh;
    return s;
  };
  // Render size is the display size times render_scale percent, with the scale held to 25..400:
  // 1920 x 1080 at 10 gives 480 x 270. An explicit render size counts only if both numbers are
  // valid and nonzero, otherwise the scale (100 by default) decides. A width that is no number
  // becomes 0, and 4294967295 at 400 stays 4294967295 instead of wrapping.
  const Case cases[] = {
      {"only ravk.ini, defaults for the rest", "", "[engine]\nbuilt_by = 0.1.40\n", {}},
      {"scale 50", "[display]\nwidth = 1920\nheight = 1080\nrender_scale = 50\n", "", size(1920, 1080, 960, 540)},
      {"scale 10 is used as 25", "[display]\nwidth = 1920\nheight = 1080\nrender_scale = 10\n", "",
       size(1920, 1080, 480, 270)},
      {"scale 900 is used as 400", "[display]\nwidth = 100\nheight = 10\nrender_scale = 900\n", "",
       size(100, 10, 400, 40)},
      {"a zero render width falls back to the scale",
       "[display]\nwidth = 1920\nheight = 1080\nrender_width = 0\nrender_height = 700\n", "",
       size(1920, 1080, 1920, 1080)},
      {"explicit render size, leading plus",
       "[display]\nwidth = 1920\nheight = 1080\nrender_width = +1600\nrender_height = 900\n", "",
       size(1920, 1080, 1600, 900)},
      {"-1 is no number", "[display]\nwidth = 1920\nheight = 1080\nrender_width = -1\nrender_height = 900\n", "",
       size(1920, 1080, 1920, 1080)},
      {"1e3 is no number", "[display]\nwidth = 1e3\nheight = 1080\n", "", size(0, 1080, 0, 1080)},
      {"past 32 bits is no number", "[display]\nwidth = 4294967296\nheight = 4294967295\nrender_scale = 400\n", "",
       size(0, 4294967295u, 0, 4294967295u)},
      {"vsync TRUE", "[display]\nvsync = TRUE\n", "", {}},
      {"vsync yes", "[display]\nvsync = yes\n", "", {}},
      {"vsync on", "[display]\nvsync = on\n", "", with([](auto& s) { s.vsync = true; })},
      {"vsync 1 in ravk.ini", "", "[display]\nvsync = 1\n", with([](auto& s) { s.vsync = true; })},
      {"volume 1.5", "[audio]\nvolume = 1.5\n", "", with([](auto& s) { s.volume = 1.5f; })},
      {"volume loud", "[audio]\nvolume = loud\n", "", {}},
      {"upscale mode from ravk.ini, window mode from controls.ini",
       "[upscale]\nmode = dlss\n[display]\nwindow_mode = borderless\n",
       "[upscale]\nmode = fsr1\n[display]\nwindow_mode = exclusive\n", with([](auto& s) {
         // Here ravk.ini goes first, while window_mode takes controls.ini first. Both files set
         // both keys, so a swapped order shows.
         s.upscale_mode = "fsr1";
         s.window_mode = "borderless";
       })},
      {"upscale mode from controls.ini alone", "[upscale]\nmode = dlss\n", "",
       with([](auto& s) { s.upscale_mode = "dlss"; })},
      {"output from ravk.ini only", "[ravk]\noutput = 1080p\n", "", {}},
      {"output", "", "[ravk]\noutput = 1080p\n", with([](auto& s) { s.output = "1080p"; })},
      {"texts as they are", "[display]\naspect = 21:9\nfps_limit = 144fps\n", "", with([](auto& s) {
         s.aspect = "21:9";
         s.fps_limit = "144fps";
       })},
  };
  for (const auto& c : cases)
    EXPECT_EQ(typed(engine_settings_from(parse_ini(c.controls), parse_ini(c.ravk))), c.want) << c.what;
}

TEST(EngineSettingsFrom, RawHoldsBothFilesWithRavkIniOnTop) {
  // Precedence in raw is the reverse of the typed width: the same input gives "1920" in raw and
  // 1280 in the field.
  const auto s = engine_settings_from(parse_ini("[display]\nwidth = 1280\naspect = 4:3\n"),
                                      parse_ini("[display]\nwidth = 1920\n[fs]\nmods = m\n"));
  const qv::json::StringMap want = {{"display.aspect", "4:3"}, {"display.width", "1920"}, {"fs.mods", "m"}};
  EXPECT_EQ(s.raw, want);
  EXPECT_EQ(s.width, 1280u) << "typed fields take controls.ini first";
}

// A clock the test moves by hand.
struct HandClock {
  std::chrono::steady_clock::time_point now{};
  EngineSettingsCache::Clock clock() {
    // The lambda keeps a pointer to this object, so a HandClock must stay in place and outlive the
    // cache that uses it.
    return [this] { return now; };
  }
};

TEST(EngineSettingsCache, KeepsAReadForOneSecondOfItsClock) {
  LauncherEnv env;
  const fs::path play = env.per_user() / "play";
  qv::test::write_file(play / "ravk.ini", "[display]\nwidth = 1280\n");
  HandClock hand;
  EngineSettingsCache cache(hand.clock());

  const auto first = cache.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 1280u);

  // Written after the first read, so the new width may show only once the stored result has run
  // out.
  qv::test::write_file(play / "controls.ini", "[display]\nwidth = 1920\n");
  hand.now += 200ms;
  EXPECT_EQ(cache.read(), first) << "the same read within the second";
  // 200 + 799 makes 999 ms, the last millisecond at which the old result still holds. Age counts
  // from the stored read, so the read at 200 ms did not extend it.
  hand.now += 799ms;
  EXPECT_EQ(cache.read()->width, 1280u);
  hand.now += 1ms;  // one whole second after the stored read
  const auto second = cache.read();
  EXPECT_EQ(second->width, 1920u);
  EXPECT_EQ(first->width, 1280u) << "an earlier result never changes";

  // More than a second after the second read, so the next read goes to the files again and finds
  // both gone.
  hand.now += 1200ms;
  fs::remove(play / "ravk.ini");
  fs::remove(play / "controls.ini");
  EXPECT_FALSE(cache.read()) << "neither file";
  qv::test::write_file(play / "ravk.ini", "[display]\nwidth = 800\n");
  hand.now += 999ms;
  EXPECT_FALSE(cache.read()) << "the empty result is kept like any other";
  hand.now += 1ms;
  EXPECT_EQ(cache.read()->width, 800u);

  hand.now += 1s;
  qv::test::write_file(play / "ravk.ini", "; no key at all\n");
  EXPECT_FALSE(cache.read()) << "files without a key";
  env.set_appdata(std::nullopt);
  // Another full second, or the kept empty result of the previous check would make this one pass
  // without a new read.
  hand.now += 1s;
  EXPECT_FALSE(cache.read()) << "no data folder";
}

TEST(EngineSettingsCache, ProcessWideReadSeesTheDataFolder) {
  LauncherEnv env;
  qv::test::write_file(env.per_user() / "play" / "controls.ini", "[display]\nwindow_mode = borderless\n");
  // The process-wide cache may hold an earlier test's result for up to a second.
  std::shared_ptr<const EngineSettings> s;
  // Three seconds leave ample room for a kept result to run out after its one second.
  const auto until = std::chrono::steady_clock::now() + 3s;
  // An empty result is tested before window_mode is looked at, since an earlier test may have left
  // one in the cache.
  while ((!(s = read_engine_settings()) || s->window_mode != "borderless") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->window_mode, "borderless");
  EXPECT_EQ(s->output, "console");
}

TEST(GameChangedValue, OnlyWhatTheGameChangedBehindAnUnchangedSetting) {
  // The generated values are compared with the applied ones first. Only if those agree does a
  // differing current value count as the game's change: borderless, borderless, windowed gives
  // windowed, but exclusive as the applied value gives nothing.
  const EngineKeys generated = {{"display.window_mode", "borderless"}, {"audio.volume", "1.00"}, {"upscale.mode", "off"}};
  struct Case {
    const char* what;
    AppliedKeys applied;
    qv::json::StringMap current;
    const char* key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"the game changed it", {{"display.window_mode", "borderless"}}, {{"display.window_mode", "windowed"}},
       "display.window_mode", "windowed"},
      {"unchanged", {{"display.window_mode", "borderless"}}, {{"display.window_mode", "borderless"}},
       "display.window_mode", std::nullopt},
      {"the launcher's setting changed since", {{"display.window_mode", "exclusive"}},
       {{"display.window_mode", "windowed"}}, "display.window_mode", std::nullopt},
      {"missing from applied.json", {}, {{"display.window_mode", "windowed"}}, "display.window_mode", std::nullopt},
      {"not generated", {{"fs.mods", "a"}}, {{"fs.mods", "b"}}, "fs.mods", std::nullopt},
      {"gone from the files", {{"audio.volume", "1.00"}}, {}, "audio.volume", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(game_changed_value(generated, c.applied, c.current, c.key), c.want) << c.what;
}

// The second map is asked only for a key that the first one lacks.
TEST(IniValueEither, FirstMapWins) {
  const IniValues a = parse_ini("[x]\nk = a\n"), b = parse_ini("[x]\nk = b\nj = c\n");
  EXPECT_EQ(ini_value_either(a, b, "x.k"), "a");
  EXPECT_EQ(ini_value_either(a, b, "x.j"), "c");
  EXPECT_EQ(ini_value_either(a, b, "x.none"), std::nullopt);
}

TEST(AspectLabel, RatiosAndTexts) {
  // Numbers near a known ratio take its name, so 1.7777 and 1.7778 are both 16:9, while 2.4 is too
  // far from 21:9 and becomes 2.400:1. Both 1 and 5 are still formatted; 0.5 and 5.1 come back as
  // text, and surrounding blanks are dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"1.7777", "16:9"},  {" 1.7778 ", "16:9"}, {"1.6", "16:10"},   {"2.3333", "21:9"}, {"3.5556", "32:9"},
      {"2.4", "2.400:1"}, {"1.85", "1.850:1"},  {"1", "1.000:1"},   {"5", "5.000:1"},   {"5.1", "5.1"},
      {"0.5", "0.5"},     {"abc", "abc"},       {" 16:9 ", "16:9"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(aspect_label(in), want) << in;
}

}  // namespace

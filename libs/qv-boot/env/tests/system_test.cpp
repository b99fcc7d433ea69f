// The pure pieces behind the environment handlers: the calendar's edges, the
// active time across the point where a 64-bit nanosecond product overflows,
// the volume texts and the control.nacp reader. python3 checks the calendar
// and the user id in posix/system_python_test.cpp.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qv-boot/env/system.h"
#include "qv-boot/hle/host_state.h"
#include "qv-boot/os/guest_clock.h"
#include "qv-core/files.h"
#include "tests/support/temp_dir.h"

namespace qv::boot {
namespace {

// ---- Calendar -----------------------------------------------------------------------

std::string system_civil_line(int64_t seconds) {
  // Weekday and day of the year both count from 0, so the epoch, a Thursday and 1 January, ends in
  // "4 0".
  const CivilTime t = civil_time(seconds);
  return fmt::format("{} {} {} {} {} {} {} {}", t.year, t.month, t.day, t.hour, t.minute, t.second, t.day_of_week,
                     t.day_of_year);
}

TEST(CivilTime, EdgesOfTheRun) {
  EXPECT_EQ(system_civil_line(0), "1970 1 1 0 0 0 4 0");
  // One second before the epoch must round down to the previous day. Division that truncates
  // toward zero would leave it on day 0 with a negative time.
  EXPECT_EQ(system_civil_line(-1), "1969 12 31 23 59 59 3 364");
  // January's 31 days and 28 days of February come before the 29th, which gives day 59 counted
  // from 0.
  EXPECT_EQ(system_civil_line(951'782'400), "2000 2 29 0 0 0 2 59");
  // The extremes of the signed seconds do not overflow on the way.
  EXPECT_EQ(civil_time(INT64_MIN).day_of_week, civil_time(INT64_MIN + 7 * 86'400).day_of_week);
  // INT64_MAX seconds is about 292 billion years, so the year needs more than 32 bits.
  EXPECT_GT(civil_time(INT64_MAX).year, 290'000'000'000);
}

// ---- Active time -----------------------------------------------------------------------

TEST(ProgramActiveTime, WholeTicksPastTheSixteenMinutesA64BitProductLasts) {
  // At 19.2 million ticks a second, nanoseconds times the tick rate passes 2^64 after about 960.8
  // seconds. The 15 minute case lies just below that, the 17 minute case just above and the 30 day
  // case far beyond.
  constexpr uint64_t kMinute = 60 * kNanosecondsPerSecond;
  constexpr uint64_t kDay = 24 * 60 * kMinute;
  uint64_t previous = 0;
  for (uint64_t elapsed : {15 * kMinute, 17 * kMinute, 30 * kDay}) {
    const uint64_t tick = tick_after(elapsed);
    const uint64_t active = program_active_ns(tick);
    // The ticks since the base, back in nanoseconds, exactly.
    const auto ticks = static_cast<unsigned __int128>(elapsed) * kTicksPerSecond / kNanosecondsPerSecond;
    // Both divisions round down, and the 128-bit product keeps the expected value itself from
    // wrapping.
    EXPECT_EQ(active, static_cast<uint64_t>(ticks * kNanosecondsPerSecond / kTicksPerSecond)) << elapsed;
    EXPECT_LE(active, elapsed);
    // A tick is 625/12 ns, so dropping a partial tick and then a partial nanosecond loses at most
    // 52 ns.
    EXPECT_LT(elapsed - active, 53u) << "within one tick of 52.08 ns";
    // The elapsed times rise through the loop, so a product that wrapped could show up as active
    // time going backwards.
    EXPECT_GT(active, previous) << "still moving at " << elapsed << " ns";
    previous = active;
  }
  EXPECT_EQ(program_active_ns(kTicksPerSecond), 0u);  // the base itself
}

// ---- Volume texts -------------------------------------------------------------------------

TEST(VolumeText, ReadsDecimalNumbersAndFallsBackToOne) {
  // Out-of-range numbers still count as numbers: "1e999" becomes infinity and "0.0001e-60" becomes
  // zero rather than the default. A digit is needed on only one side of the point, but surrounding
  // spaces, a second sign or an unfinished exponent make the whole text fall back to 1.
  struct Case {
    std::string_view text;
    float volume;
  } cases[] = {
      {"0.25", 0.25f}, {"1", 1.0f},          {"+2", 2.0f},         {"-0.5", -0.5f},         {"5.", 5.0f},
      {".5", 0.5f},    {"1e-3", 0.001f},     {"2.5E+1", 25.0f},    {"INF", INFINITY},       {"-Infinity", -INFINITY},
      {"1e999", INFINITY}, {"-1e999", -INFINITY}, {"0.0001e-60", 0.0f}, {"1e-40", 1e-40f},
      // Not decimal numbers: the default.
      {"word", 1.0f},  {"", 1.0f},           {" 1", 1.0f},         {"1 ", 1.0f},            {"+-1", 1.0f},
      {"1e", 1.0f},    {".", 1.0f},          {"0x10", 1.0f},       {"nan(1)", 1.0f},        {"infinit", 1.0f},
      {"1,5", 1.0f},   {"++1", 1.0f},
  };
  // Comparing bits tells 0.0 from -0.0, which == would treat as equal.
  for (const auto& c : cases)
    EXPECT_EQ(std::bit_cast<uint32_t>(volume_from_text(c.text)), std::bit_cast<uint32_t>(c.volume)) << c.text;
  // NaN has many bit patterns, so it is tested apart from the table by kind alone.
  EXPECT_TRUE(std::isnan(volume_from_text("nan")));
  EXPECT_TRUE(std::isnan(volume_from_text("-NaN")));
  // An underflow to zero keeps its minus sign.
  EXPECT_TRUE(std::signbit(volume_from_text("-1e-999")));
}

TEST(VolumeText, StoredShortestWithoutExponentAndReadBackBitForBit) {
  // Shortest means the fewest digits that read back to the same float: 1e-45f is really about
  // 1.4e-45, yet a single 1 after 44 zeros is enough to find it again.
  struct Case {
    float volume;
    std::string_view text;
  } cases[] = {{1.0f, "1"},   {0.5f, "0.5"},     {2.0f, "2"},     {0.1f, "0.1"},         {-0.0f, "-0"},
               {NAN, "NaN"},  {INFINITY, "inf"}, {-INFINITY, "-inf"}, {1e-45f, "0.000000000000000000000000000000000000000000001"},
               {1e10f, "10000000000"}};
  for (const auto& c : cases) EXPECT_EQ(volume_text(c.volume), c.text) << c.volume;

  std::mt19937 random(5109);
  for (int i = 0; i < 100'000; ++i) {
    // Drawing raw bit patterns reaches subnormals, infinities, NaNs and both signs, which a
    // uniform range of values would hardly touch.
    const auto bits = static_cast<uint32_t>(random());
    const float volume = std::bit_cast<float>(bits);
    const std::string text = volume_text(volume);
    const float back = volume_from_text(text);
    // The text "NaN" cannot carry the payload bits, so only being NaN has to survive the round
    // trip.
    if (std::isnan(volume)) {
      EXPECT_TRUE(std::isnan(back)) << text;
      continue;
    }
    ASSERT_EQ(std::bit_cast<uint32_t>(back), bits) << text;
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
  }
}

// ---- Settings and control.nacp --------------------------------------------------------------

TEST(SettingOrDefault, ExactKeyElseTheDefault) {
  // A key that is present with an empty value returns that empty value; the default is only for an
  // absent key. Case and length must match exactly.
  const LauncherSettings settings = {{"language", "fr-FR"}, {"empty", ""}};
  EXPECT_EQ(setting_or_default(settings, "language", "en-US"), "fr-FR");
  EXPECT_EQ(setting_or_default(settings, "empty", "x"), "");
  EXPECT_EQ(setting_or_default(settings, "Language", "en-US"), "en-US");
  EXPECT_EQ(setting_or_default(settings, "languag", "en-US"), "en-US");
}

TEST(ReadControlNacp, TitleAndDisplayVersion) {
  test::TempDir dir;
  // Builds a zero-filled image of exactly the given size, with the title at 0 and the version at
  // 0x3060. The title is cut to the image and a version that would not fit is left out, so neither
  // changes the size. Calls with the same size overwrite the same file, which is read back before
  // the next call.
  auto nacp = [&](size_t size, std::string_view title, std::string_view version) {
    std::string bytes(size, '\0');
    bytes.replace(0, std::min(title.size(), size), title.substr(0, size));
    if (0x3060 + version.size() <= size) bytes.replace(0x3060, version.size(), version);
    const auto path = dir.path() / fmt::format("control{}.nacp", size);
    // An ASSERT cannot be used here, because it returns void and this lambda returns a result.
    EXPECT_TRUE(write_file_atomic(path, bytes));
    return read_control_nacp(path);
  };
  auto both = nacp(0x4000, "Title", "1.2.3");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->title, "Title");
  EXPECT_EQ(both->display_version, "1.2.3");

  // The title stops at 512 bytes and the version at 16, so 88 of the 600 letters and the final
  // "XYZ" are ignored. A file larger than 0x4000 is accepted.
  auto longest = nacp(0x5000, std::string(600, 'T'), "0123456789abcdefXYZ");  // no zero within either field
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->title, std::string(512, 'T'));
  EXPECT_EQ(longest->display_version, "0123456789abcdef");

  // The literal is split because a hex escape takes every hex digit that follows, and B is one.
  auto lossy = nacp(0x4000, "A\xff" "B", "v\xc3");
  ASSERT_TRUE(lossy);
  EXPECT_EQ(lossy->title, "A\uFFFDB");
  EXPECT_EQ(lossy->display_version, "v\uFFFD");

  // An empty title is accepted, whereas the empty version further down makes the read fail.
  auto untitled = nacp(0x4000, "", "2.0");
  ASSERT_TRUE(untitled);
  EXPECT_EQ(untitled->title, "");

  EXPECT_FALSE(nacp(0x4000, "Title", ""));
  // Both fields lie fully inside this image, so the one byte short of 0x4000 is what makes it
  // fail.
  EXPECT_FALSE(nacp(0x3FFF, "Title", "1.0"));
  EXPECT_FALSE(read_control_nacp(dir.path() / "missing.nacp"));
  EXPECT_FALSE(read_control_nacp(dir.path()));  // a folder
}

}  // namespace
}  // namespace qv::boot

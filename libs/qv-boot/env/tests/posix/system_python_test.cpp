// The calendar against python3's datetime over years 1 to 9999, and the local
// user id against an FNV-1a written in python3.

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qv-boot/env/system.h"
#include "qv-platform/process.h"

namespace qv::boot {
namespace {

// Both sides are compared as text, so the field order, the single spaces and the unpadded decimals
// must match what the Python script prints.
std::string civil_line(int64_t seconds) {
  const CivilTime t = civil_time(seconds);
  return fmt::format("{} {} {} {} {} {} {} {}", t.year, t.month, t.day, t.hour, t.minute, t.second, t.day_of_week,
                     t.day_of_year);
}

// The weekday runs from Sunday as 0: isoweekday() gives Sunday 7, and the remainder by 7 turns
// that into 0. The day of the year starts at 0, hence the minus 1. The datetimes carry no time
// zone, so the host's zone cannot shift the answer.
constexpr std::string_view kPythonCalendar = R"(
import sys, datetime
epoch = datetime.datetime(1970, 1, 1)
for s in sys.stdin.read().split():
    t = epoch + datetime.timedelta(seconds=int(s))
    print(t.year, t.month, t.day, t.hour, t.minute, t.second, t.isoweekday() % 7, t.timetuple().tm_yday - 1)
)";

TEST(CivilTime, MatchesPythonDatetimeFromYear1To9999) {
  // Python's datetime holds only years 1 to 9999, and a value outside these two bounds would make
  // the script raise.
  constexpr int64_t kYear1 = -62'135'596'800;     // 0001-01-01 00:00:00
  constexpr int64_t kYear9999 = 253'402'300'799;  // 9999-12-31 23:59:59
  std::vector<int64_t> seconds = {kYear1, kYear1 + 1, kYear9999, kYear9999 - 1, 0, -1, 1, 86'399, 86'400, -86'400,
                                  -86'401, 951'782'400, 951'868'799,  // 2000-02-29, its last second
                                  4'107'456'000,                      // 2100-03-01, after a non-leap 28 February
                                  -2'208'988'800, 2'147'483'647, -2'147'483'648, 1'709'164'800, 1'735'689'599};
  // A fixed seed keeps the engine's output the same from run to run, so a failing value can be met
  // again.
  std::mt19937_64 random(29);
  std::uniform_int_distribution<int64_t> any(kYear1, kYear9999);
  for (int i = 0; i < 400; ++i) seconds.push_back(any(random));

  std::string input;
  std::vector<std::string> ours;
  for (int64_t s : seconds) {
    input += fmt::format("{}\n", s);
    ours.push_back(civil_line(s));
  }
  // One python3 process answers the whole batch. It prints one line per input in input order,
  // which lets line i be matched with seconds[i].
  auto python = platform::run({.argv = {"python3", "-c", std::string(kPythonCalendar)},
                               .input_mode = platform::InputMode::Text, .input = input});
  ASSERT_TRUE(python) << python.error().text();
  ASSERT_TRUE(python->status.success()) << python->text(platform::Stream::Stderr);
  std::istringstream lines(python->text(platform::Stream::Stdout));
  std::string line;
  // A missing line ends the test, as nothing after it could be compared, while a wrong one is
  // reported and the loop goes on.
  for (size_t i = 0; i < seconds.size(); ++i) {
    ASSERT_TRUE(std::getline(lines, line)) << "python3 gave " << i << " lines";
    EXPECT_EQ(ours[i], line) << seconds[i] << " seconds";
  }
}

TEST(LocalUserId, FnvOfTheNameAndProductFoldedIntoSixteenBytes) {
  // Python's integers do not wrap, so the remainder by 1 << 64 stands in for 64-bit overflow. Byte
  // i lands in slot i % 16: "Player" plus the suffix is 14 bytes and leaves slots 14 and 15 zero,
  // while a longer input folds back onto slot 0.
  constexpr std::string_view kPython = R"(
import sys
for name in sys.argv[1:]:
    state, uid = 0xcbf29ce484222325, [0] * 16
    for i, b in enumerate(name.encode() + b"Tarnwick"):
        state = ((state ^ b) * 0x100000001b3) % (1 << 64)
        uid[i % 16] ^= (state >> 24) & 0xff
    uid[0] |= 1
    print(bytes(uid).hex())
)";
  const std::vector<std::string> names = {"Player", "", "a name longer than sixteen bytes", "Zoë"};
  std::vector<std::string> argv = {"python3", "-c", std::string(kPython)};
  // Arguments after the script text arrive as sys.argv[1:], the empty name included, so the output
  // has one line per name.
  argv.insert(argv.end(), names.begin(), names.end());
  auto python = platform::run({.argv = argv});
  ASSERT_TRUE(python) << python.error().text();
  std::istringstream lines(python->text(platform::Stream::Stdout));
  for (const auto& name : names) {
    const auto id = local_user_id(name);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(fmt::format("{:02x}", fmt::join(id, "")), line) << name;
    EXPECT_EQ(id[0] & 1, 1) << name;
    EXPECT_EQ(local_user_id(name), id) << "the same in every run";
  }
  EXPECT_NE(local_user_id("Player"), local_user_id("player"));
}

}  // namespace
}  // namespace qv::boot

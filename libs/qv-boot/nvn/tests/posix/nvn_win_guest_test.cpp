// NVN windows under real guest code, without a display: acquisition order,
// the stored window state, initialization failures, frame counting with its
// log lines, and a game window whose frames cannot be read back.

#include "libs/qv-boot/nvn/tests/posix/nvn_win_guest.h"

#include <cstdlib>
#include <regex>

namespace qv::boot {
namespace {

using Lines = std::vector<std::string>;

class NvnWinGuest : public testing::WindowGuest {
 protected:
  void SetUp() override {
    WindowGuest::SetUp();
    registry_add(registry_, "qv_present_then_count", present_then_count, "presents, then logs the outcome and count");
  }

  // The real present handler, then what it answered and the frame count
  // after it: the count must have moved even when the present failed.
  static void present_then_count(HleResult& r, lift::Interpreter& interp) {
    const auto entry = registry_lookup(build_registry(), "nvn:nvnQueuePresentTexture");
    HleResult answer = HleResult::Ok{0};
    entry->handler(answer, interp);
    host(interp).host_log.push_back(
        fmt::format("{}; frames {}", answer.is<HleResult::Err>() ? answer.as<HleResult::Err>().text : "presented",
                    presented_frame_count(interp)));
    r = HleResult::Ok{0};
  }
};

TEST_F(NvnWinGuest, TexturesAreHandedOutInTurnAndTheStateIsKept) {
  const auto got = run("acquisitions");
  EXPECT_EQ(got.log, Lines({
                         "report 0x1",
                         "report 0x0", "report 0x1", "report 0x2", "report 0x0",  // in turn over three
                         "report 0x0",                                           // the sync was signalled
                         "report 0x1", "report 0x0", "report 0x1",               // then modulo 2
                         "report 0x1", "report 0x3", "report 0x3",               // 0 sets 1, 99 sets the count
                         "bytes 00000000000000004000000024000000",               // 0, 0, 64, 36
                         "bytes ffffffff02000000b80b000004000000",               // as set, unchecked
                         "report 0x1", "report 0x0", "report 0xffffffffffffffff", "report 0xf4240",
                         "report 0x2",                                           // low 32 bits
                         "report 0x1", "report 0x0", "report 0x3", "report 0xabcd",
                     }));
  EXPECT_NE(got.stop.find("nvnWindowGetNumTextures on window 0x"), std::string::npos) << got.stop;
  EXPECT_NE(got.stop.find(", which was never initialized"), std::string::npos) << got.stop;
  ASSERT_EQ(got.gfx.size(), 2u);
  EXPECT_TRUE(got.gfx[0].ends_with(": 3 textures of 64x36, format 0x25, present interval 1")) << got.gfx[0];
  EXPECT_TRUE(got.gfx[1].ends_with(": 2 textures of 64x36, format 0x25, present interval 3")) << got.gfx[1];

  const auto unknown = run("acquire_unknown");
  EXPECT_NE(unknown.stop.find("nvnWindowAcquireTexture on window 0x"), std::string::npos) << unknown.stop;
  const auto outside = run("crop_outside");
  EXPECT_NE(outside.stop.find("host write of 16 bytes at 0xfffffffffffffffc is outside guest memory"),
            std::string::npos)
      << outside.stop;
}

TEST_F(NvnWinGuest, InitializationNeedsOneToSixteenKnownTextures) {
  struct Case {
    uint64_t count;
    std::string_view stop;  // empty: it returned after reporting 1
  };
  const Case cases[] = {
      {1, ""},
      {16, ""},
      {0, "nvnWindowInitialize with 0 textures"},
      {17, "nvnWindowInitialize with 17 textures"},
      {1000, "nvnWindowInitialize with no textures set"},
      {2000, "nvnWindowInitialize: texture 0x"},
  };
  for (const auto& c : cases) {
    const auto got = run("initialize", c.count);
    if (c.stop.empty()) {
      EXPECT_EQ(got.stop, "returned") << c.count;
      EXPECT_EQ(got.log, Lines{"report 0x1"}) << c.count;
    } else {
      EXPECT_NE(got.stop.find(c.stop), std::string::npos) << c.count << ": " << got.stop;
      EXPECT_EQ(got.log, Lines{}) << c.count;
    }
  }
  EXPECT_NE(run("initialize", 2000).stop.find(" was never initialized"), std::string::npos);
}

// Object addresses are the module's own: lines are compared with each address as "0x?".
Lines without_addresses(const Lines& lines) {
  static const std::regex kAddress("0x[0-9a-f]+");
  Lines out;
  for (const auto& line : lines) out.push_back(std::regex_replace(line, kAddress, "0x?"));
  return out;
}

TEST_F(NvnWinGuest, EveryPresentIsCountedAndEveryThreeHundredthLoggedBeforeTheFirstPresentLine) {
  const std::string window_lines[] = {"gfx: window 0x?: 3 textures of 64x36, format 0x?, present interval 1",
                                      "gfx: window 0x?: 2 textures of 64x36, format 0x?, present interval 1"};
  const std::string first = "gfx: first frame presented on window 0x? (texture 0)";
  const std::string second = "gfx: first frame presented on window 0x? (texture 1)";
  struct Case {
    uint64_t acquired;  // presents of acquired textures; one beyond the textures and one on a second window follow
    Lines gfx_after_windows;
  };
  const Case cases[] = {
      // The failing present on a window with no record is the 300th: counted, not logged.
      {297, {first, second}},
      {298, {first, "gfx: 300 frames presented", second}},
      {599, {first, "gfx: 300 frames presented", "gfx: 600 frames presented", second}},
  };
  for (const auto& c : cases) {
    const auto got = run("presents", c.acquired);
    const uint64_t frames = c.acquired + 2;
    ASSERT_EQ(got.log.size(), 2u) << c.acquired;
    EXPECT_EQ(got.log[0], fmt::format("frames {}", frames));
    EXPECT_TRUE(got.log[1].starts_with("nvnQueuePresentTexture on window 0x")) << got.log[1];
    EXPECT_TRUE(got.log[1].ends_with(fmt::format(", which was never initialized; frames {}", frames + 1))) << got.log[1];
    Lines gfx(std::begin(window_lines), std::end(window_lines));
    gfx.insert(gfx.end(), c.gfx_after_windows.begin(), c.gfx_after_windows.end());
    EXPECT_EQ(without_addresses(got.gfx), gfx) << c.acquired;  // no window without a title
  }
}

TEST_F(NvnWinGuest, AFrameThatCannotBeReadBackIsLoggedOnceAndTheRunGoesOn) {
  const auto titled = run("unshowable", 0, "Game");
  EXPECT_EQ(titled.stop, "returned");
  EXPECT_EQ(titled.log, Lines{"frames 4"});
  ASSERT_EQ(titled.gfx.size(), 3u);
  EXPECT_TRUE(titled.gfx[0].ends_with(": 2 textures of 64x36, format 0x1, present interval 1")) << titled.gfx[0];
  EXPECT_EQ(titled.gfx[1], "gfx: the game's frames cannot be shown: a 0x1 swap texture cannot be shown yet");
  EXPECT_TRUE(titled.gfx[2].ends_with(" (texture 0)")) << titled.gfx[2];

  const auto untitled = run("unshowable");
  EXPECT_EQ(untitled.log, Lines{"frames 4"});
  EXPECT_EQ(untitled.gfx.size(), 2u);  // the window and its first present only
}

// Without an X server the window cannot open: the reason is logged once and
// every frame is still counted.
TEST_F(NvnWinGuest, AWindowThatCannotOpenIsLoggedOnceAndFramesAreCounted) {
  const char* display = std::getenv("DISPLAY");
  const std::string kept = display ? display : "";
  unsetenv("DISPLAY");
  const auto got = run("presents", 4, "Game");
  if (display) setenv("DISPLAY", kept.c_str(), 1);
  EXPECT_EQ(got.log.at(0), "frames 6");
  const auto cannot = std::ranges::count_if(
      got.gfx, [](const std::string& line) { return line.starts_with("gfx: the game's frames cannot be shown: "); });
  EXPECT_EQ(cannot, 1);
  ASSERT_EQ(got.gfx.size(), 5u);
  EXPECT_TRUE(got.gfx[2].starts_with("gfx: the game's frames cannot be shown: the game's window could not be created: "))
      << got.gfx[2];
}

}  // namespace
}  // namespace qv::boot

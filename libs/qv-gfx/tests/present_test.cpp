// The presenter's pure rules: device rank, result texts, extent, image count,
// surface format, fitting a frame. The windows themselves are the vulkan tests'.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "qv-gfx/frame_copy.h"
#include "qv-gfx/surface.h"
#include "qv-gfx/vk_result.h"
#include "qv-gfx/vulkan_base.h"

namespace qv::gfx {
namespace {

// Checks rules that work on plain values, so no window or device is needed. Most tests walk a
// table of inputs and expected results, and stream a value that helps to find the failing row. The
// scaling tests instead build a source with pattern, whose bytes depend on the position, run
// fit_frame and look up in the source which pixel should have arrived. No test leaves state for
// another, so their order is free.
TEST(VkResultText, CoreCodesReadAsDescriptionsOthersByNameOrNumber) {
  // -14 and 6 lie just outside the core range -13 to 5 and so read as numbers. INT32_MIN has no
  // positive counterpart in 32 bits, so a text made by negating it would overflow.
  const std::pair<int32_t, std::string_view> cases[] = {
      {-1, "A host memory allocation has failed"},
      {-4, "The logical device has been lost"},
      {-1000001004, "ERROR_OUT_OF_DATE_KHR"},
      {1000001003, "SUBOPTIMAL_KHR"},
      {-14, "-14"},
      {6, "6"},
      {INT32_MIN, "-2147483648"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(vk_result_text(code), text) << code;
}

// The expected value is an index into types, not a type. For {4, 1, 1} it is 1: the integrated
// device there outranks the CPU at index 0, and its equal at index 2 does not replace it.
TEST(DeviceRank, DiscreteBeatsIntegratedBeatsTheRestAndTiesKeepTheFirst) {
  struct Case {
    std::vector<uint32_t> types;
    std::optional<size_t> chosen;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{1, 2}, 1},     // integrated, discrete: the discrete one whatever the order
      {{2, 1}, 0},
      {{0, 3, 4}, 0},  // other, virtual, CPU rank alike: the first stays
      {{4, 1, 1}, 1},
      {{2, 2}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_ranked(c.types), c.chosen) << c.types.size();
}

TEST(SwapExtent, CurrentExtentWinsElseTheClientClampedInADefinedOrder) {
  // Vulkan reports this extent when the surface has no size of its own and the swap chain sets it.
  constexpr uint32_t kAny = 0xFFFFFFFF;
  struct Case {
    SurfaceExtents surface;
    std::optional<Extent> client;
    Extent expected;
  };
  // The maximum is applied before the minimum: a client width of 1280 with limits 900 and 800 goes
  // to 800, then to 900. std::clamp is undefined for such crossed limits. Without a client size
  // 1280x720 stands in, and a computed side is at least 1, while a reported 0x0 stays as it is.
  const Case cases[] = {
      {{{1920, 1080}, {1, 1}, {4096, 4096}}, Extent{1264, 681}, {1920, 1080}},  // as reported
      {{{0, 0}, {0, 0}, {0, 0}}, Extent{1280, 720}, {0, 0}},                  // minimised
      {{{kAny, kAny}, {1, 1}, {4096, 4096}}, Extent{1264, 681}, {1264, 681}},
      {{{kAny, kAny}, {1, 1}, {4096, 4096}}, std::nullopt, {1280, 720}},
      {{{kAny, kAny}, {0, 0}, {4096, 4096}}, Extent{0, 0}, {1, 1}},
      {{{kAny, kAny}, {1, 1}, {800, 600}}, Extent{1280, 720}, {800, 600}},
      {{{kAny, kAny}, {900, 700}, {800, 600}}, Extent{1280, 720}, {900, 700}},  // min above max: min wins
      {{{kAny, kAny}, {900, 700}, {800, 600}}, Extent{10, 10}, {900, 700}},
      {{{kAny, kAny}, {0, 0}, {0, 0}}, Extent{1280, 720}, {1, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(swap_extent(c.surface, c.client), c.expected) << c.expected.width;
}

TEST(SwapImageCount, OneAboveTheMinimumAtLeastThreeCappedByANonZeroMaximum) {
  // Each row is minimum, maximum, expected count, and a maximum of 0 means no limit. In {2, 2, 2}
  // the cap wins over the floor of three. The last row must stay at the largest value, since
  // adding one would wrap to 0.
  const std::array<std::array<uint32_t, 3>, 6> cases{{
      {2, 0, 3}, {2, 2, 2}, {4, 0, 5}, {4, 8, 5}, {1, 0, 3}, {0xFFFFFFFF, 0, 0xFFFFFFFF},
  }};
  for (const auto& [min, max, expected] : cases) EXPECT_EQ(swap_image_count(min, max), expected) << min << " " << max;
}

TEST(SurfaceFormat, PreferenceOrderThenTheFirstOffered) {
  constexpr uint32_t kSrgb = 0;
  struct Case {
    std::vector<SurfaceFormat> offered;
    std::optional<ChosenFormat> chosen;
  };
  // The rows rank 50 above 44, and both 44 and 43 above 37, wherever they stand in the list. An
  // empty list gives no format at all.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{37, kSrgb}, {44, kSrgb}}, ChosenFormat{44, false}},
      {{{37, kSrgb}, {43, kSrgb}}, ChosenFormat{43, true}},
      {{{37, kSrgb}}, ChosenFormat{37, true}},
      {{{44, kSrgb}, {50, kSrgb}}, ChosenFormat{50, false}},  // the whole list is searched for the best
      {{{0, kSrgb}}, ChosenFormat{50, false}},                // UNDEFINED: any format will do
      {{{50, 1000104001}, {64, kSrgb}}, ChosenFormat{50, false}},  // nothing in sRGB space: the first
      {{{64, kSrgb}}, ChosenFormat{64, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_surface_format(c.offered), c.chosen) << c.offered.size();
}

// Neighbouring pixels differ, so a source column or row that is off by one shows. Values keep
// their low eight bits: pixel (300, 2) holds 44, 2, 54, 64. The first and third bytes mostly
// differ too, which makes a red-blue swap visible.
std::vector<uint8_t> pattern(uint32_t width, uint32_t height) {
  std::vector<uint8_t> bytes(size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &bytes[(size_t{y} * width + x) * 4];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>(x * 7 + y);
      p[3] = 0x40;
    }
  return bytes;
}

TEST(FitFrame, SameSizeCopiesScaledTakesTheNearestSourceRedBlueSwapped) {
  const auto frame = pattern(1280, 720);
  std::vector<uint8_t> out(1000 * 700 * 4);
  fit_frame(frame, {1280, 720}, {1000, 700}, false, out.data());
  // The samples take in the first and last row and column, where rounding errors would read
  // outside the frame.
  for (uint32_t y : {0u, 1u, 350u, 699u})
    for (uint32_t x : {0u, 1u, 3u, 500u, 999u}) {
      // Integer division rounds down: column 999 reads source column 1278 and row 699 reads source
      // row 718.
      const uint32_t sx = x * 1280 / 1000, sy = y * 720 / 700;
      ASSERT_EQ(0, std::memcmp(&out[(y * 1000 + x) * 4], &frame[(sy * 1280 + sx) * 4], 4)) << x << "," << y;
    }

  const std::vector<uint8_t> pixel{10, 20, 30, 40};
  std::vector<uint8_t> one(4);
  fit_frame(pixel, {1, 1}, {1, 1}, true, one.data());
  // Only bytes 0 and 2 change places; green and alpha stay.
  EXPECT_EQ(one, (std::vector<uint8_t>{30, 20, 10, 40}));
  fit_frame(pixel, {1, 1}, {1, 1}, false, one.data());
  EXPECT_EQ(one, pixel);

  // 2x2 blocks, and a source larger than needed reads only its first bytes.
  auto small = pattern(2, 2);
  small.resize(20, 0xEE);
  std::vector<uint8_t> blocks(4 * 4 * 4);
  fit_frame(small, {2, 2}, {4, 4}, false, blocks.data());
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 4; ++x)
      EXPECT_EQ(0, std::memcmp(&blocks[(y * 4 + x) * 4], &small[((y / 2) * 2 + x / 2) * 4], 4)) << x << "," << y;
}

// Every destination pixel against the nearest-neighbour rule, pixel by pixel,
// for enlarged, reduced and mixed fits with and without the red-blue swap.
TEST(FitFrame, EveryPixelFollowsTheNearestNeighbourRule) {
  struct Case {
    Extent frame, extent;
  };
  // The sizes include ratios that are not whole numbers, such as 7 to 20, and one fit, 33x40 into
  // 17x90, that shrinks one side while it stretches the other.
  const Case cases[] = {
      {{1280, 720}, {1920, 1080}}, {{7, 3}, {20, 11}}, {{64, 36}, {1280, 720}},
      {{33, 40}, {17, 90}},        {{5, 5}, {5, 5}},   {{1, 9}, {4, 3}},
  };
  for (const auto& c : cases)
    for (bool swap : {false, true}) {
      const auto frame = pattern(c.frame.width, c.frame.height);
      // pattern gives every pixel the alpha 0x40, so a pixel left at 0xCD is counted as wrong.
      std::vector<uint8_t> out(size_t{c.extent.width} * c.extent.height * 4, 0xCD);
      fit_frame(frame, c.frame, c.extent, swap, out.data());
      // Counting gives one message for each fit, where a check per pixel could print two million
      // for 1920x1080.
      size_t wrong = 0;
      for (uint32_t y = 0; y < c.extent.height; ++y)
        for (uint32_t x = 0; x < c.extent.width; ++x) {
          // Column 19 of 20 over a source 7 wide gives 133 / 20, so column 6. As x stays below the
          // extent's width, the quotient stays below the frame's.
          const uint64_t sx = std::min<uint64_t>(uint64_t{x} * c.frame.width / c.extent.width, c.frame.width - 1);
          const uint64_t sy = std::min<uint64_t>(uint64_t{y} * c.frame.height / c.extent.height, c.frame.height - 1);
          const uint8_t* want = &frame[(sy * c.frame.width + sx) * 4];
          const uint8_t* got = &out[(size_t{y} * c.extent.width + x) * 4];
          const uint8_t expected[4] = {want[swap ? 2 : 0], want[1], want[swap ? 0 : 2], want[3]};
          wrong += std::memcmp(got, expected, 4) != 0;
        }
      EXPECT_EQ(wrong, 0u) << c.frame.width << "x" << c.frame.height << " into " << c.extent.width << "x"
                           << c.extent.height << (swap ? ", swapped" : "");
    }
}

// One zero side is enough to leave no source pixel to read, so the frame may be empty. Black here
// means zero in all four bytes, alpha included, and the 0xAB fill exposes a byte that was not
// written.
TEST(FitFrame, AZeroSidedFrameIsBlack) {
  std::vector<uint8_t> out(8 * 8 * 4, 0xAB);
  fit_frame({}, {0, 5}, {8, 8}, false, out.data());
  EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0));
}

// 0x80000000 squared is 2^62, and four bytes a pixel make it 2^64, one more than 64 bits hold;
// unchecked it would wrap to 0. The last case is 2^33, which a 32-bit product would lose.
TEST(FrameBytes, FourBytesAPixelCheckedForOverflow) {
  EXPECT_EQ(frame_bytes(2, 2), 16u);
  EXPECT_EQ(frame_bytes(0, 7), 0u);
  EXPECT_EQ(frame_bytes(0xFFFFFFFF, 0xFFFFFFFF), std::nullopt);
  EXPECT_EQ(frame_bytes(0x80000000, 0x80000000), std::nullopt);
  EXPECT_EQ(frame_bytes(0x10000, 0x8000), uint64_t{0x200000000});
}

}  // namespace
}  // namespace qv::gfx

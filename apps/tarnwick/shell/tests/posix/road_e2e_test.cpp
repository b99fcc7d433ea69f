// The player's road with a card image and with an extracted folder (exefs +
// romfs), each on a display of its own: the steps of road.h, as the .nsp
// walks them in road_gui_test.cpp.

#include "apps/tarnwick/shell/tests/posix/own_display.h"
#include "apps/tarnwick/shell/tests/posix/road.h"

namespace {

TEST(PlayerRoad, TheCardImageAndTheExtractedFolder) {
  if (!qv::boot::testing::guest_tools_available()) GTEST_SKIP() << "clang-14 and ld.lld-14 are needed for guest code";
  tarnwick::test::OwnDisplay display(false);
  ASSERT_TRUE(display.ready()) << "Xvfb did not start";
  qv::test::EnvVars vars;
  vars.set("DISPLAY", display.name());
  for (const auto& input : std::span(tarnwick::road::kRoadInputs).subspan(1)) {
    SCOPED_TRACE(input.name);
    const double took = tarnwick::road::walk_the_road(input);
    std::cout << fmt::format("the {} road took {:.1f} s\n", input.name, took);
  }
}

}  // namespace

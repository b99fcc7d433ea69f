// The player's road with a plaintext .nsp on the test display, from Game
// Setup to stopping the built game (road.h has the steps). The same road for
// an .xci and an extracted folder is in road_e2e_test.cpp.

#include "apps/tarnwick/shell/tests/posix/road.h"

namespace {

TEST(PlayerRoad, ThePackageFromGameSetupToStoppingTheGame) {
  ASSERT_NE(getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  if (!qv::boot::testing::guest_tools_available()) GTEST_SKIP() << "clang-14 and ld.lld-14 are needed for guest code";
  const double took = tarnwick::road::walk_the_road(tarnwick::road::kRoadInputs[0]);
  std::cout << fmt::format("the road took {:.1f} s\n", took);
}

}  // namespace

// The Controls page over the host's own pad source and an SDL virtual game
// controller (no device node needed): its slot, its lit buttons and trigger,
// and the vibration test as the controller's motors receive it.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "apps/tarnwick/pages/tests/routed_page_host.h"
#include "libs/qv-platform/tests/posix/virtual_pad.h"
#include "qv-platform/pad.h"

namespace {

using namespace tarnwick;
using namespace tarnwick::test;
using gui::Role;
using qv::platform::testing::VirtualPad;

TEST(ControlsVirtualPad, PlayerIndexTwoIsControllerThreeAndItsMotorsRunAndStop) {
  if (SDL_NumJoysticks() > 0) GTEST_SKIP() << "this machine has a controller";
  RoutedPage c(Page::Controls);
  c.app.pad_source = qv::platform::host_pad_source();
  c.frame();
  EXPECT_TRUE(c.has(Role::Row, "No controller connected"));

  VirtualPad pad;
  ASSERT_EQ(pad.attach(), "");
  pad.set_player_index(2);
  pad.set({SDL_CONTROLLER_BUTTON_Y, SDL_CONTROLLER_BUTTON_B}, {.left_trigger = 16384});
  c.frame();
  EXPECT_TRUE(c.has(Role::Row, "Controller 3 connected \u2014 listening"));
  EXPECT_TRUE(c.node(Role::Image, "X")->selected) << "the top face button";
  EXPECT_TRUE(c.node(Role::Image, "A")->selected) << "the right face button";
  EXPECT_FALSE(c.node(Role::Image, "Y")->selected);
  EXPECT_EQ(c.node(Role::Image, "ZL")->value, "fill 94, stroke 170") << "half the travel adds 60";

  const auto pressed = std::chrono::steady_clock::now();
  c.click(Role::Button, "Test vibration");
  EXPECT_TRUE(c.toasted("Vibration test sent to the controller", Tone::Success));
  using Calls = std::vector<std::pair<uint16_t, uint16_t>>;
  for (int i = 0; i < 500 && pad.rumbles().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(pad.rumbles(), (Calls{{48000, 38000}, {0, 0}}));
  // Reported, not asserted: the stop comes about 450 ms after the press.
  std::printf("motors stopped %lld ms after the press\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stopped - pressed).count()));
}

}  // namespace

// The launcher's button mask read from the host's pad: an SDL virtual
// controller stands in for the player's.

#include <gtest/gtest.h>

#include "libs/qv-platform/tests/posix/virtual_pad.h"
#include "tarnwick/engine/pad_settings.h"

namespace {

using namespace tarnwick;
using qv::platform::testing::SdlAxes;
using qv::platform::testing::VirtualPad;

// Each step sets the state of the virtual pad and reads the mask again: first no pad, then one
// button at a time, the triggers around their threshold, everything held, and the pad removed.
TEST(PadButtons, SdlControllerGivesEveryBit) {
  VirtualPad pad;
  // A real controller could be the one that gets read, and its buttons would upset the exact masks
  // expected below.
  if (SDL_NumJoysticks() > 0) GTEST_SKIP() << "this machine has a controller";
  EXPECT_EQ(read_pad_buttons(), 0) << "nothing plugged in";
  ASSERT_EQ(pad.attach(), "");

  // Face buttons pair by position, so SDL's A gives kB. The guide button has the value 0: holding
  // it must set no bit.
  constexpr std::pair<SDL_GameControllerButton, PadButtons> kButtons[] = {
      {SDL_CONTROLLER_BUTTON_B, pad_bits::kA},  // the right face button is A, as on the console
      {SDL_CONTROLLER_BUTTON_A, pad_bits::kB},
      {SDL_CONTROLLER_BUTTON_Y, pad_bits::kX},
      {SDL_CONTROLLER_BUTTON_X, pad_bits::kY},
      {SDL_CONTROLLER_BUTTON_LEFTSTICK, pad_bits::kLeftStick},
      {SDL_CONTROLLER_BUTTON_RIGHTSTICK, pad_bits::kRightStick},
      {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, pad_bits::kL},
      {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, pad_bits::kR},
      {SDL_CONTROLLER_BUTTON_START, pad_bits::kPlus},
      {SDL_CONTROLLER_BUTTON_BACK, pad_bits::kMinus},
      {SDL_CONTROLLER_BUTTON_DPAD_LEFT, pad_bits::kLeft},
      {SDL_CONTROLLER_BUTTON_DPAD_UP, pad_bits::kUp},
      {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, pad_bits::kRight},
      {SDL_CONTROLLER_BUTTON_DPAD_DOWN, pad_bits::kDown},
      {SDL_CONTROLLER_BUTTON_GUIDE, 0},
  };
  std::vector<SDL_GameControllerButton> every;
  for (const auto& [button, bit] : kButtons) {
    pad.set({button});
    EXPECT_EQ(read_pad_buttons(), bit) << SDL_GameControllerGetStringForButton(button);
    every.push_back(button);
  }

  // SDL trigger values that the host source reads as 128 and 129.
  constexpr int16_t kReads128 = 16384, kReads129 = 16512;
  pad.set({}, SdlAxes{.left_trigger = kReads128, .right_trigger = kReads128});
  // Checking the host source's own value first tells a change in its scaling apart from a change
  // in the threshold, which lies between 128 and 129.
  ASSERT_EQ(qv::platform::host_pad_source()->read()->left_trigger, 128);
  EXPECT_EQ(read_pad_buttons(), 0) << "128 is not pressed";
  // The other trigger stays at 128, so swapped triggers would show up as the wrong bit.
  pad.set({}, SdlAxes{.left_trigger = kReads129, .right_trigger = kReads128});
  ASSERT_EQ(qv::platform::host_pad_source()->read()->left_trigger, 129);
  EXPECT_EQ(read_pad_buttons(), pad_bits::kZL);
  pad.set({}, SdlAxes{.left_trigger = kReads128, .right_trigger = kReads129});
  EXPECT_EQ(read_pad_buttons(), pad_bits::kZR);

  // Fourteen buttons with a bit of their own plus the two triggers fill 16 bits, hence 0xffff; the
  // guide button and the deflected sticks must add nothing.
  pad.set(every, SdlAxes{.left_x = -32768, .right_y = 32767, .left_trigger = 32767, .right_trigger = 32767});
  EXPECT_EQ(read_pad_buttons(), 0xffff);

  pad.detach();
  EXPECT_EQ(read_pad_buttons(), 0) << "unplugged with every button held";
}

}  // namespace

// The Linux pad source through SDL's virtual game controllers: what SDL
// reports becomes XInput's terms (y upwards, triggers 0 to 255), an unplugged
// controller reads as none and the next one plugged in is taken up.

#include <gtest/gtest.h>

#include <utility>

#include "libs/qv-platform/tests/posix/virtual_pad.h"
#include "qv-platform/pad.h"

namespace qv::platform {
namespace {

using testing::SdlAxes;
using testing::VirtualPad;

// Skips when the machine has controllers of its own, which would be read first.
#define REQUIRE_NO_HOST_PADS(pad)                                               \
  do {                                                                          \
    if (SDL_NumJoysticks() > 0) GTEST_SKIP() << "this machine has a controller"; \
    const std::string attached = (pad).attach();                                \
    ASSERT_EQ(attached, "");                                                    \
  } while (0)

// Whole PadState values are compared, so a stray button bit or a moved axis fails a row just as a
// missing one does.
TEST(HostPad, SdlButtonsAndAxesInXInputTerms) {
  VirtualPad pad;
  REQUIRE_NO_HOST_PADS(pad);
  auto source = host_pad_source();

  constexpr std::pair<SDL_GameControllerButton, uint16_t> kButtons[] = {
      {SDL_CONTROLLER_BUTTON_A, pad_button::kA},
      {SDL_CONTROLLER_BUTTON_B, pad_button::kB},
      {SDL_CONTROLLER_BUTTON_X, pad_button::kX},
      {SDL_CONTROLLER_BUTTON_Y, pad_button::kY},
      {SDL_CONTROLLER_BUTTON_BACK, pad_button::kBack},
      {SDL_CONTROLLER_BUTTON_START, pad_button::kStart},
      {SDL_CONTROLLER_BUTTON_LEFTSTICK, pad_button::kLeftThumb},
      {SDL_CONTROLLER_BUTTON_RIGHTSTICK, pad_button::kRightThumb},
      {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, pad_button::kLeftShoulder},
      {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, pad_button::kRightShoulder},
      {SDL_CONTROLLER_BUTTON_DPAD_UP, pad_button::kDpadUp},
      {SDL_CONTROLLER_BUTTON_DPAD_DOWN, pad_button::kDpadDown},
      {SDL_CONTROLLER_BUTTON_DPAD_LEFT, pad_button::kDpadLeft},
      {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, pad_button::kDpadRight},
      {SDL_CONTROLLER_BUTTON_GUIDE, 0},  // XInput's state has no such button
      {SDL_CONTROLLER_BUTTON_PADDLE1, 0},
  };
  // set() releases every button it is not given, so each pass has exactly one down, and a bit left
  // over from the pass before would show.
  for (const auto& [sdl, bit] : kButtons) {
    pad.set({sdl});
    const auto state = source->read();
    ASSERT_TRUE(state) << SDL_GameControllerGetStringForButton(sdl);
    EXPECT_EQ(*state, PadState{.buttons = bit}) << SDL_GameControllerGetStringForButton(sdl);
  }

  // Negating y has one value without a partner: -32768 would become 32768, past int16_t, so full
  // up is held at 32767 while full down gives -32767. Triggers go from 0..32767 to the nearest
  // step of 0..255: 8288 x 255 / 32767 is 64.499 and reads 64, 8289 gives 64.507 and reads 65. At
  // the bottom 64 gives 0.498 and reads 0, 65 gives 0.506 and reads 1.
  struct Case {
    const char* name;
    SdlAxes sdl;
    PadState want;
  } cases[] = {
      {"at rest", {}, {}},
      {"x as it is, y negated",
       {.left_x = 1234, .left_y = 10923, .right_x = -10923, .right_y = -4321},
       {.left_x = 1234, .left_y = -10923, .right_x = -10923, .right_y = 4321}},
      {"full down and full up",
       {.left_x = -32768, .left_y = 32767, .right_x = 32767, .right_y = -32768},
       {.left_x = -32768, .left_y = -32767, .right_x = 32767, .right_y = 32767}},
      {"triggers rounded to the nearest 1/255", {.left_trigger = 8288, .right_trigger = 8289},
       {.left_trigger = 64, .right_trigger = 65}},
      {"triggers at the ends", {.left_trigger = 32767, .right_trigger = 64}, {.left_trigger = 255, .right_trigger = 0}},
      {"the first step up", {.left_trigger = 65, .right_trigger = 32702}, {.left_trigger = 1, .right_trigger = 254}},
  };
  for (const auto& c : cases) {
    pad.set({}, c.sdl);
    const auto state = source->read();
    ASSERT_TRUE(state) << c.name;
    EXPECT_EQ(*state, c.want) << c.name;
  }
}

TEST(HostPad, UnpluggedReadsNoneAndTheNextControllerIsTakenUp) {
  if (SDL_NumJoysticks() > 0) GTEST_SKIP() << "this machine has a controller";
  // Made with no controller present and kept to the end, so one source has to notice both arrivals
  // and the removal between them.
  auto source = host_pad_source();
  EXPECT_FALSE(source->read()) << "no controller yet";
  {
    VirtualPad first;
    ASSERT_EQ(first.attach(), "");
    first.set({SDL_CONTROLLER_BUTTON_A}, {.left_x = 20000});
    EXPECT_EQ(source->read(), (PadState{.buttons = pad_button::kA, .left_x = 20000}));
    first.detach();  // with A still held
    EXPECT_FALSE(source->read());
    // Asked again because the removal must last: the final state, A down and left_x at 20000, may
    // not come back.
    EXPECT_FALSE(source->read());
  }
  VirtualPad second;
  ASSERT_EQ(second.attach(), "");
  second.set({SDL_CONTROLLER_BUTTON_Y});
  EXPECT_EQ(source->read(), PadState{.buttons = pad_button::kY});
}

TEST(HostPad, FirstDeviceThatIsAGameController) {
  if (SDL_NumJoysticks() > 0) GTEST_SKIP() << "this machine has a controller";
  VirtualPad stick(false), controller;
  // Attached first so that it takes device index 0. A source that opened index 0 without asking
  // whether it is a game controller would miss Start.
  ASSERT_EQ(stick.attach(), "");
  ASSERT_EQ(controller.attach(), "");
  // The test shows nothing if SDL has a mapping for the stick, since index 0 would then be a fair
  // choice.
  ASSERT_FALSE(SDL_IsGameController(0)) << "SDL maps the bare joystick";
  controller.set({SDL_CONTROLLER_BUTTON_START});
  EXPECT_EQ(host_pad_source()->read(), PadState{.buttons = pad_button::kStart});
}

TEST(HostPad, SlotsByPlayerIndexThenFreeSlotsInOrder) {
  if (SDL_NumJoysticks() > 0) GTEST_SKIP() << "this machine has a controller";
  auto source = host_pad_source();
  VirtualPad third, first;
  ASSERT_EQ(third.attach(), "");
  // Player indexes count from 0, so this pad belongs in slot 2 although it is the only one.
  third.set_player_index(2);
  third.set({SDL_CONTROLLER_BUTTON_Y});
  EXPECT_FALSE(source->read_slot(0));
  EXPECT_FALSE(source->read_slot(1));
  EXPECT_EQ(source->read_slot(2), PadState{.buttons = pad_button::kY});
  EXPECT_FALSE(source->read()) << "read() is slot 0";
  // One without a usable player index takes the first free slot.
  ASSERT_EQ(first.attach(), "");
  // -1 clears any index SDL gave on attaching, which leaves the choice to the source: slot 0 is
  // free, and slot 2 keeps its pad.
  first.set_player_index(-1);
  first.set({SDL_CONTROLLER_BUTTON_A});
  EXPECT_EQ(source->read_slot(0), PadState{.buttons = pad_button::kA});
  EXPECT_EQ(source->read_slot(2), PadState{.buttons = pad_button::kY});
  // XInput numbers its users 0 to 3, so slot 4 is out of range and reads none.
  EXPECT_FALSE(source->read_slot(4));

  // The motors hold their speed until they are set again.
  EXPECT_TRUE(source->set_motors(2, 48000, 38000));
  SDL_Delay(30);
  (void)source->read_slot(2);
  EXPECT_TRUE(source->set_motors(2, 0, 0));
  // The speeds arrive unscaled as (low, high), and only the two calls made here are on record.
  EXPECT_EQ(third.rumbles(), (std::vector<std::pair<uint16_t, uint16_t>>{{48000, 38000}, {0, 0}}));
  EXPECT_TRUE(first.rumbles().empty());
  EXPECT_FALSE(source->set_motors(1, 1, 1)) << "no pad in slot 1";
}

}  // namespace
}  // namespace qv::platform

#include "qv-platform/pad.h"

#include <SDL2/SDL.h>

#include <mutex>
#include <utility>

namespace qv::platform {
namespace {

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
};

// SDL's y axes grow downwards; -(-32768) does not fit and becomes 32767.
int16_t upwards(int16_t sdl_y) { return sdl_y == INT16_MIN ? INT16_MAX : static_cast<int16_t>(-sdl_y); }

// SDL's triggers run 0 to 32767, XInput's 0 to 255: rounded to the nearest step.
uint8_t trigger_byte(int16_t sdl_value) {
  if (sdl_value <= 0) return 0;
  return static_cast<uint8_t>((static_cast<int32_t>(sdl_value) * 255 + 32767 / 2) / 32767);
}

class SdlPadSource final : public PadSource {
 public:
  std::optional<PadState> read() override {
    std::lock_guard lock(mutex_);
    if (!ready_ && !start()) return std::nullopt;
    SDL_GameControllerUpdate();
    if (controller_ && !SDL_GameControllerGetAttached(controller_)) {
      // Unplugged: its last state must not linger as held buttons.
      SDL_GameControllerClose(controller_);
      controller_ = nullptr;
    }
    if (!controller_ && !pick_controller()) return std::nullopt;

    PadState state;
    for (const auto& [sdl, bit] : kButtons)
      if (SDL_GameControllerGetButton(controller_, sdl)) state.buttons |= bit;
    state.left_trigger = trigger_byte(SDL_GameControllerGetAxis(controller_, SDL_CONTROLLER_AXIS_TRIGGERLEFT));
    state.right_trigger = trigger_byte(SDL_GameControllerGetAxis(controller_, SDL_CONTROLLER_AXIS_TRIGGERRIGHT));
    state.left_x = SDL_GameControllerGetAxis(controller_, SDL_CONTROLLER_AXIS_LEFTX);
    state.left_y = upwards(SDL_GameControllerGetAxis(controller_, SDL_CONTROLLER_AXIS_LEFTY));
    state.right_x = SDL_GameControllerGetAxis(controller_, SDL_CONTROLLER_AXIS_RIGHTX);
    state.right_y = upwards(SDL_GameControllerGetAxis(controller_, SDL_CONTROLLER_AXIS_RIGHTY));
    return state;
  }

 private:
  // One attempt per process: a system without a working input layer reads as no pad.
  bool start() {
    if (tried_) return false;
    tried_ = true;
    // The launcher keeps its own handling of Ctrl-C and termination.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) return false;
    // Nobody drains SDL's event queue here: the state is polled.
    SDL_GameControllerEventState(SDL_IGNORE);
    SDL_JoystickEventState(SDL_IGNORE);
    ready_ = true;
    return true;
  }

  // The first attached device that SDL maps as a game controller.
  bool pick_controller() {
    const int count = SDL_NumJoysticks();
    for (int i = 0; i < count && !controller_; ++i)
      if (SDL_IsGameController(i)) controller_ = SDL_GameControllerOpen(i);
    if (!controller_) return false;
    SDL_GameControllerUpdate();  // its current state, not the zeros it opened with
    return true;
  }

  std::mutex mutex_;
  bool tried_ = false, ready_ = false;
  SDL_GameController* controller_ = nullptr;
};

}  // namespace

std::shared_ptr<PadSource> host_pad_source() {
  static const std::shared_ptr<PadSource> source = std::make_shared<SdlPadSource>();
  return source;
}

}  // namespace qv::platform

#pragma once
// A game controller that exists only inside SDL, for tests of the host pad
// source without hardware or a display: attached and detached at will, its
// buttons and axes set in SDL's own terms.

#include <SDL2/SDL.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qv::platform::testing {

struct SdlAxes {
  int16_t left_x = 0, left_y = 0, right_x = 0, right_y = 0;  // y grows downwards, as SDL has it
  int16_t left_trigger = 0, right_trigger = 0;              // 0 to 32767, as a game controller reads them
};

// The raw axis value that SDL's game-controller mapping reads as trigger value
// `t`: a virtual controller's trigger axes span -32768 to 32767 and map onto
// 0 to 32767 as floor((raw + 32768) x 32767 / 65535).
inline int16_t raw_trigger(int16_t t) {
  return static_cast<int16_t>((static_cast<int32_t>(t) * 65535 + 32766) / 32767 - 32768);
}

class VirtualPad {
 public:
  // `game_controller`: whether SDL is to map it as one; otherwise a bare joystick.
  explicit VirtualPad(bool game_controller = true) : game_controller_(game_controller) {
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    started_ = SDL_InitSubSystem(SDL_INIT_JOYSTICK) == 0;
  }
  ~VirtualPad() {
    detach();
    if (started_) SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
  }
  VirtualPad(const VirtualPad&) = delete;
  VirtualPad& operator=(const VirtualPad&) = delete;

  // Empty on success, else SDL's reason.
  std::string attach() {
    if (!started_) return SDL_GetError();
    if (joystick_) return {};
    // A game controller records what its motors are set to.
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.userdata = this;
    desc.Rumble = [](void* self, Uint16 low, Uint16 high) {
      auto* pad = static_cast<VirtualPad*>(self);
      std::lock_guard lock(pad->rumble_mutex_);
      pad->rumbles_.emplace_back(low, high);
      return 0;
    };
    const int index = game_controller_ ? SDL_JoystickAttachVirtualEx(&desc)
                                       : SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_FLIGHT_STICK, 3, 2, 0);
    if (index < 0) return SDL_GetError();
    joystick_ = SDL_JoystickOpen(index);
    if (!joystick_) return SDL_GetError();
    return {};
  }

  void detach() {
    if (!joystick_) return;
    const SDL_JoystickID id = SDL_JoystickInstanceID(joystick_);
    SDL_JoystickClose(joystick_);
    joystick_ = nullptr;
    for (int i = 0; i < SDL_NumJoysticks(); ++i)
      if (SDL_JoystickGetDeviceInstanceID(i) == id) SDL_JoystickDetachVirtual(i);
  }

  // Every other button is released; the values reach readers at SDL's next update.
  void set(const std::vector<SDL_GameControllerButton>& pressed, const SdlAxes& axes = {}) {
    for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; ++b) SDL_JoystickSetVirtualButton(joystick_, b, 0);
    for (auto b : pressed) SDL_JoystickSetVirtualButton(joystick_, b, 1);
    SDL_JoystickSetVirtualAxis(joystick_, SDL_CONTROLLER_AXIS_LEFTX, axes.left_x);
    SDL_JoystickSetVirtualAxis(joystick_, SDL_CONTROLLER_AXIS_LEFTY, axes.left_y);
    SDL_JoystickSetVirtualAxis(joystick_, SDL_CONTROLLER_AXIS_RIGHTX, axes.right_x);
    SDL_JoystickSetVirtualAxis(joystick_, SDL_CONTROLLER_AXIS_RIGHTY, axes.right_y);
    SDL_JoystickSetVirtualAxis(joystick_, SDL_CONTROLLER_AXIS_TRIGGERLEFT, raw_trigger(axes.left_trigger));
    SDL_JoystickSetVirtualAxis(joystick_, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, raw_trigger(axes.right_trigger));
  }

  bool attached() const { return joystick_ != nullptr; }

  void set_player_index(int index) { SDL_JoystickSetPlayerIndex(joystick_, index); }
  // Every (low, high) motor setting the controller received, oldest first.
  std::vector<std::pair<uint16_t, uint16_t>> rumbles() {
    std::lock_guard lock(rumble_mutex_);
    return rumbles_;
  }

 private:
  std::mutex rumble_mutex_;
  std::vector<std::pair<uint16_t, uint16_t>> rumbles_;
  bool game_controller_;
  bool started_ = false;
  SDL_Joystick* joystick_ = nullptr;
};

}  // namespace qv::platform::testing

#include "qv-platform/pad.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>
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
  std::optional<PadState> read() override { return read_slot(0); }

  std::optional<PadState> read_slot(uint32_t slot) override {
    if (slot >= kPadSlots) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (!ready_ && !start()) return std::nullopt;
    SDL_GameControllerUpdate();
    refresh_slots();
    SDL_GameController* controller = slots_[slot];
    if (!controller) return std::nullopt;

    PadState state;
    for (const auto& [sdl, bit] : kButtons)
      if (SDL_GameControllerGetButton(controller, sdl)) state.buttons |= bit;
    state.left_trigger = trigger_byte(SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_TRIGGERLEFT));
    state.right_trigger = trigger_byte(SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_TRIGGERRIGHT));
    state.left_x = SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_LEFTX);
    state.left_y = upwards(SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_LEFTY));
    state.right_x = SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_RIGHTX);
    state.right_y = upwards(SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_RIGHTY));
    return state;
  }

  bool set_motors(uint32_t slot, uint16_t low, uint16_t high) override {
    if (slot >= kPadSlots) return false;
    std::lock_guard lock(mutex_);
    if (!ready_ && !start()) return false;
    SDL_GameControllerUpdate();
    refresh_slots();
    // A duration of 0 keeps the motors at this speed until the next call, as XInputSetState does.
    return slots_[slot] && SDL_GameControllerRumble(slots_[slot], low, high, 0) == 0;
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

  // Drops unplugged controllers (their last state must not linger as held
  // buttons), then places the attached ones: by player index first, the rest
  // in the free slots in device order. A pad keeps its slot while it stays.
  void refresh_slots() {
    for (SDL_GameController*& c : slots_)
      if (c && !SDL_GameControllerGetAttached(c)) {
        SDL_GameControllerClose(c);
        c = nullptr;
      }
    std::vector<SDL_GameController*> unplaced;
    bool opened = false;
    const int count = SDL_NumJoysticks();
    for (int i = 0; i < count; ++i) {
      if (!SDL_IsGameController(i) || held(SDL_JoystickGetDeviceInstanceID(i))) continue;
      SDL_GameController* c = SDL_GameControllerOpen(i);
      if (!c) continue;
      opened = true;
      const int player = SDL_GameControllerGetPlayerIndex(c);
      if (player >= 0 && player < int(kPadSlots) && !slots_[size_t(player)])
        slots_[size_t(player)] = c;
      else
        unplaced.push_back(c);
    }
    for (SDL_GameController* c : unplaced) {
      auto free = std::find(slots_.begin(), slots_.end(), nullptr);
      if (free == slots_.end()) {
        SDL_GameControllerClose(c);
        continue;
      }
      *free = c;
    }
    if (opened) SDL_GameControllerUpdate();  // the state of new ones, not the zeros they opened with
  }

  bool held(SDL_JoystickID id) const {
    for (SDL_GameController* c : slots_)
      if (c && SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(c)) == id) return true;
    return false;
  }

  std::mutex mutex_;
  bool tried_ = false, ready_ = false;
  std::array<SDL_GameController*, kPadSlots> slots_{};
};

}  // namespace

std::shared_ptr<PadSource> host_pad_source() {
  static const std::shared_ptr<PadSource> source = std::make_shared<SdlPadSource>();
  return source;
}

}  // namespace qv::platform

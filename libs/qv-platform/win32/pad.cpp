/*
 * Reads game pads and drives their motors through XInput. Reading and setting motors both pass
 * through a one-time load that fills two function pointers; one left null turns the matching call
 * into nullopt or false. The process shares a single source, created on first request.
 */
#include "qv-platform/pad.h"

#include <mutex>

#include "qv-platform/shared_library.h"
#include "qv-platform/win32/win32_util.h"

namespace qv::platform {
namespace {

// XInputGetState's argument, laid out as the system's XINPUT_STATE.
struct XInputGamepad {
  uint16_t buttons;
  uint8_t left_trigger, right_trigger;
  int16_t left_x, left_y, right_x, right_y;
};
struct XInputState {
  uint32_t packet_number;
  XInputGamepad gamepad;
};
// 4 bytes of packet number, 2 of buttons, 2 of triggers and 8 of sticks; a smaller struct would
// let XInputGetState write past its end.
static_assert(sizeof(XInputState) == 16);
struct XInputVibration {
  uint16_t left_motor, right_motor;
};
using XInputGetStateFunction = DWORD(WINAPI*)(DWORD user_index, XInputState* state);
using XInputSetStateFunction = DWORD(WINAPI*)(DWORD user_index, XInputVibration* vibration);

class XInputPadSource final : public PadSource {
 public:
  std::optional<PadState> read() override { return read_slot(0); }

  std::optional<PadState> read_slot(uint32_t slot) override {
    load();
    if (!get_state_ || slot >= kPadSlots) return std::nullopt;
    XInputState state{};
    if (get_state_(slot, &state) != ERROR_SUCCESS) return std::nullopt;
    const XInputGamepad& g = state.gamepad;
    return PadState{g.buttons, g.left_trigger, g.right_trigger, g.left_x, g.left_y, g.right_x, g.right_y};
  }

  bool set_motors(uint32_t slot, uint16_t low, uint16_t high) override {
    load();
    if (!set_state_ || slot >= kPadSlots) return false;
    XInputVibration vibration{low, high};
    return set_state_(slot, &vibration) == ERROR_SUCCESS;
  }

 private:
  void load() {
    // Threads that arrive during the first load wait for it, then see the pointers set. A failed
    // load is not tried again.
    std::call_once(loaded_, [this] {
      // Loaded at run time: a system without it reads as no pad.
      auto library = SharedLibrary::open_system("xinput1_4.dll");
      if (!library) return;
      // The pointers are valid only while the library stays loaded, so its owner is kept beside
      // them.
      library_ = std::move(*library);
      get_state_ = reinterpret_cast<XInputGetStateFunction>(library_.symbol("XInputGetState"));
      set_state_ = reinterpret_cast<XInputSetStateFunction>(library_.symbol("XInputSetState"));
    });
  }

  std::once_flag loaded_;
  SharedLibrary library_;
  XInputGetStateFunction get_state_ = nullptr;
  XInputSetStateFunction set_state_ = nullptr;
};

}  // namespace

std::shared_ptr<PadSource> host_pad_source() {
  static const std::shared_ptr<PadSource> source = std::make_shared<XInputPadSource>();
  return source;
}

}  // namespace qv::platform

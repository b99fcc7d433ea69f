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
static_assert(sizeof(XInputState) == 16);
using XInputGetStateFunction = DWORD(WINAPI*)(DWORD user_index, XInputState* state);

class XInputPadSource final : public PadSource {
 public:
  std::optional<PadState> read() override {
    std::call_once(loaded_, [this] {
      // Loaded at run time: a system without it reads as no pad.
      auto library = SharedLibrary::open_system("xinput1_4.dll");
      if (!library) return;
      library_ = std::move(*library);
      get_state_ = reinterpret_cast<XInputGetStateFunction>(library_.symbol("XInputGetState"));
    });
    if (!get_state_) return std::nullopt;
    XInputState state{};
    if (get_state_(0, &state) != ERROR_SUCCESS) return std::nullopt;
    const XInputGamepad& g = state.gamepad;
    return PadState{g.buttons, g.left_trigger, g.right_trigger, g.left_x, g.left_y, g.right_x, g.right_y};
  }

 private:
  std::once_flag loaded_;
  SharedLibrary library_;
  XInputGetStateFunction get_state_ = nullptr;
};

}  // namespace

std::shared_ptr<PadSource> host_pad_source() {
  static const std::shared_ptr<PadSource> source = std::make_shared<XInputPadSource>();
  return source;
}

}  // namespace qv::platform

#pragma once
// The host's game pads in four slots, read afresh on every call from any
// thread: XInput's user indices 0 to 3 on Windows; on Linux SDL2's game
// controllers (no window or display needed), each in the slot of its player
// index, those without one (or whose slot is taken) in the free slots in
// order. The state is given in XInput's terms whatever the backend, and the
// two motors can be set in the same terms.

#include <cstdint>
#include <memory>
#include <optional>

namespace qv::platform {

// Button bits of PadState::buttons, as XInput numbers them.
namespace pad_button {
inline constexpr uint16_t kDpadUp = 0x0001;
inline constexpr uint16_t kDpadDown = 0x0002;
inline constexpr uint16_t kDpadLeft = 0x0004;
inline constexpr uint16_t kDpadRight = 0x0008;
inline constexpr uint16_t kStart = 0x0010;
inline constexpr uint16_t kBack = 0x0020;
inline constexpr uint16_t kLeftThumb = 0x0040;
inline constexpr uint16_t kRightThumb = 0x0080;
inline constexpr uint16_t kLeftShoulder = 0x0100;
inline constexpr uint16_t kRightShoulder = 0x0200;
inline constexpr uint16_t kA = 0x1000;  // the bottom face button
inline constexpr uint16_t kB = 0x2000;  // right
inline constexpr uint16_t kX = 0x4000;  // left
inline constexpr uint16_t kY = 0x8000;  // top
}  // namespace pad_button

struct PadState {
  uint16_t buttons = 0;  // pad_button bits
  uint8_t left_trigger = 0, right_trigger = 0;  // 0 released to 255 fully pressed
  // Thumb sticks, -32768 to 32767; y grows upwards.
  int16_t left_x = 0, left_y = 0, right_x = 0, right_y = 0;
  friend bool operator==(const PadState&, const PadState&) = default;
};

inline constexpr uint32_t kPadSlots = 4;

class PadSource {
 public:
  virtual ~PadSource() = default;
  // Pad 0 as it is now; nothing when no pad is connected or it cannot be read.
  virtual std::optional<PadState> read() = 0;
  // The pad in `slot` (0 to kPadSlots - 1); slot 0 is read().
  virtual std::optional<PadState> read_slot(uint32_t slot) { return slot == 0 ? read() : std::nullopt; }
  // Runs the low- and high-frequency motors of the pad in `slot` at these
  // speeds (0 to 65535) until they are set again; false when there is no pad
  // there or it refuses.
  virtual bool set_motors(uint32_t, uint16_t, uint16_t) { return false; }
};

// The host's own source, shared by the whole process. It touches the system's
// input layer only at its first read.
std::shared_ptr<PadSource> host_pad_source();

}  // namespace qv::platform

#pragma once
// The Controls page (page 8): the pad, its map, pad tuning and the bindings, header included.
// The page takes one snapshot of the pads a frame and hands it to the
// Controller card (controls_pad.h) and the controller map drawn here.
//
// Index: the snapshot | the controller map | the page

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "qv-platform/pad.h"
#include "tarnwick/app/app.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

// ---------------------------------------------------------------- the snapshot

// The first pad that answered this frame, in XInput's terms.
struct PadSnapshot {
  bool connected = false;
  float left_x = 0, left_y = 0, right_x = 0, right_y = 0;  // -1..1, y up
  uint32_t index = 0;                                      // slot 0..3
  float left_trigger = 0, right_trigger = 0;               // 0..1
  uint16_t buttons = 0;                                    // XInput's button word
};

// The snapshot of one pad state in `slot`.
PadSnapshot pad_snapshot(uint32_t slot, const qv::platform::PadState& state);
// Slots 0 to 3 in turn; the first that answers fills the snapshot.
PadSnapshot probe_pads(qv::platform::PadSource& source);
// The application's source (the host's when it has none).
qv::platform::PadSource& controls_pad_source(LauncherApp& app);

// ---------------------------------------------------------------- the controller map

enum class PadShape : uint8_t { Circle, Square, Pill, None };

struct PadMapButton {
  std::string_view action;
  std::string_view label;
  std::string_view glyph;  // empty: no button shape (d-pad directions, camera)
  ImVec2 position;         // fractions of the canvas width and height
  ImVec2 label_position;
  float radius;            // fraction of the canvas width
  uint16_t mask;           // XInput bit that lights it; 0 for none
  PadShape shape;
};
std::span<const PadMapButton> pad_map_buttons();

inline constexpr size_t kPadOutlineControlPoints = 46;
inline constexpr size_t kPadOutlinePoints = 460;
std::span<const ImVec2> pad_outline_control_points();
// The closed uniform Catmull-Rom curve through the control points, ten
// samples each, in canvas fractions.
void pad_outline(std::array<ImVec2, kPadOutlinePoints>& out);

struct PadButtonLook {
  uint8_t fill_alpha;
  uint8_t stroke_alpha;
  bool lit;
};
// The alpha rules of one button: `bound` a binding matches it, `travel` its trigger's.
PadButtonLook pad_button_look(bool bound, bool lit, float travel);

// The binding of a row: the first whose action equals it, ASCII case ignored.
const Binding* binding_for(std::span<const Binding> bindings, std::string_view action);

void controller_map(const Palette& p, std::span<const Binding> bindings, const PadSnapshot& pad);
void controller_map_card(std::string_view caption, const Palette& p, std::span<const Binding> bindings,
                         const PadSnapshot& pad);

// ---------------------------------------------------------------- the page

void controls_page(LauncherApp& app, const Palette& p);

}  // namespace tarnwick

/*
 * Reserves a square cell, asks for another repaint and strokes three quarters of a circle whose
 * start angle comes from the host's clock.
 */
#include "tarnwick/widgets/spinner.h"

#include <cmath>
#include <numbers>

namespace tarnwick {

ui::Response spinner(float size, Color color) {
  ui::Response r = ui::allocate(ImVec2(size, size), ui::Sense::Hover);
  gui::GuiContext& host = gui::GuiContext::current();
  host.request_repaint();
  // The repaint is requested before this return, so a clipped spinner still keeps frames coming,
  // though it records no access node.
  if (!ImGui::IsRectVisible(r.rect.Min, r.rect.Max)) return r;
  constexpr int kSegments = 24;
  constexpr float kSweep = 1.5f * std::numbers::pi_v<float>;
  // Reduced to one second before narrowing to float: 12.25 s gives a quarter turn.
  const float start = float(std::fmod(host.time(), 1.0) * 2 * std::numbers::pi);
  const float radius = size * 0.5f - 1.5f;
  const ImVec2 c = r.rect.GetCenter();
  ImVec2 pts[kSegments + 1];
  for (int i = 0; i <= kSegments; ++i) {
    const float a = start + kSweep * float(i) / kSegments;
    pts[i] = ImVec2(c.x + radius * std::cos(a), c.y + radius * std::sin(a));
  }
  ui::polyline(ui::painter(), pts, std::max(1.5f, size / 8), color);
  ui::record(r, gui::Role::ProgressBar, "Busy", gui::Action::None);
  return r;
}

}  // namespace tarnwick

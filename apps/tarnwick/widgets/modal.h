#pragma once
// The shared modal frame: a veil over the window and a centred panel with a
// header (caption, title, subtitle, close button), a scrolling body and an
// optional footer row, around contents the caller draws.

#include <functional>
#include <string_view>

#include "tarnwick/widgets/ui.h"

namespace tarnwick {

struct ModalOptions {
  std::string_view id;  // "confirm-action", "first-run-guide", ...
  float max_width = 480;
  std::string_view title;
  std::string_view subtitle;  // empty: not drawn
};

// Draws the modal for this frame; sets `close` when the user clicks the veil
// or the close button (the caller clears it).
void show_modal(const Palette& p, const ModalOptions& options, const std::function<void()>& body,
                const std::function<void()>& footer, bool& close);

// The panel's width on a screen `screen_width` wide.
float modal_panel_width(float screen_width, float max_width);
// The most the body shows before it scrolls.
float modal_body_max_height(float screen_height);

}  // namespace tarnwick

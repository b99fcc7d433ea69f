#pragma once
// The Bindings card of the Controls page: the action, key and pad table with
// key capture, and the names keys are stored under.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tarnwick/gui/context.h"
#include "tarnwick/app/app.h"
#include "tarnwick/widgets/palette.h"

namespace tarnwick {

// The name a binding stores for a key of the host's numbering (GLFW's); empty
// for a key without one (the modifiers, for instance).
std::string_view key_name(int key);
// Every key and its name, in the order the names are listed.
struct NamedKey {
  int key;
  std::string_view name;
};
std::span<const NamedKey> named_keys();

// Before the cards: the first named key going down this frame ends a waiting
// capture, Escape without a change, any other key stored in the row (when the
// row is still there).
void key_capture_step(std::span<const gui::KeyPress> presses, std::optional<size_t>& capture,
                      std::vector<Binding>& bindings);

inline constexpr std::string_view kCaptureWaiting = "Press a key\u2026 (Esc cancels)";
void bindings_table(const Palette& p, std::vector<Binding>& bindings, std::optional<size_t>& capture);
void bindings_card(std::string_view caption, const Palette& p, std::vector<Binding>& bindings,
                   std::optional<PendingConfirm>& pending, std::optional<size_t>& capture);

}  // namespace tarnwick

/*
 * Draws the engine build button and its refusal line, each asking engine_build_refusal afresh on
 * every call.
 */
#include "tarnwick/pages/build_button.h"

#include "tarnwick/toolchain/deps.h"
#include "tarnwick/widgets/buttons.h"
#include "tarnwick/widgets/ui.h"

namespace tarnwick {

bool build_game_button(const Palette& p, std::string_view label, bool enabled, bool primary, std::string_view hover) {
  const auto refusal = engine_build_refusal();
  const ui::Response r = action_button(p, label, enabled && !refusal, primary);
  // The refusal takes the place of the caller's hover text, so a button disabled for it explains
  // itself.
  if (refusal) ui::tooltip(r, *refusal);
  else if (!hover.empty()) ui::tooltip(r, hover);
  return r.clicked && !refusal;
}

void build_refusal_line(const Palette& p) {
  if (const auto refusal = engine_build_refusal())
    ui::label(*refusal, {ui::Family::Proportional, 11.5f, p.text_muted});
}

}  // namespace tarnwick

#pragma once
// The buttons that start the engine build. Where the game cannot be built
// here (engine_build_refusal), each is drawn disabled with that reason as its
// hover text, so no button starts a build that can only end in instructions
// for another system.

#include <string_view>

#include "tarnwick/widgets/palette.h"

namespace tarnwick {

// `label` as action_button draws it, enabled only when `enabled` and the game
// can be built here; `hover` is its hover text where it can. True on a click.
bool build_game_button(const Palette& p, std::string_view label, bool enabled, bool primary,
                       std::string_view hover = {});
// The reason as a line of its own, under a button drawn disabled for it;
// nothing where the game can be built here.
void build_refusal_line(const Palette& p);

}  // namespace tarnwick

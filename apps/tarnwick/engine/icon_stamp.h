#pragma once
// The launcher's icon in the built game's resources.

#include "qv-core/error.h"

namespace tarnwick {

// True when it wrote the icon, false when nothing had to be or could be done.
qv::Result<bool> stamp_game_icon();

}  // namespace tarnwick

#include "tarnwick/engine/icon_stamp.h"

namespace tarnwick {

qv::Result<bool> stamp_game_icon() { return false; }

}  // namespace tarnwick

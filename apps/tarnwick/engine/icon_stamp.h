#pragma once
// The launcher's icon in the built game's resources, so the game shows it in
// the file manager, the taskbar and shortcuts. Best-effort: every caller
// ignores the result, and a stamp that fails is tried again by the next one.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "qv-core/bytes.h"
#include "qv-core/error.h"

namespace tarnwick {

// The embedded .ico: seven 32-bit images, 16 to 256 pixels square.
qv::ByteSpan launcher_icon();

struct IconResources {
  std::vector<std::pair<uint16_t, qv::ByteSpan>> images;  // RT_ICON id and bytes, views of the .ico
  qv::Bytes group;                                        // the RT_GROUP_ICON directory, 104 bytes
};

// The images under ids first .. first + 6 and their group directory; none
// when an image's bytes would reach past the end of the .ico.
std::optional<IconResources> icon_group_resources(qv::ByteSpan ico, uint16_t first);
std::optional<IconResources> icon_group_resources(uint16_t first);

// True when it wrote the icon, false when nothing had to be or could be done
// (no built game, the game running, already stamped).
qv::Result<bool> stamp_game_icon();

// The start-up thread's body: one stamp, its result dropped.
void stamp_icon_thread();

}  // namespace tarnwick

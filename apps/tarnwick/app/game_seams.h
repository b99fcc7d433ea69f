#pragma once
// What watching the running game asks of the system (its process, its window,
// F10, the pad, Rich Presence, the clock); tests put recorders in their place.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "qv-platform/foreign_window.h"
#include "qv-platform/thread.h"
#include "tarnwick/diagnostics/presence.h"

namespace tarnwick {

// What the step asks of the system; tests put recorders in their place.
struct GameWindowSeams {
  std::function<std::optional<uint32_t>()> find_game;
  std::function<std::optional<qv::platform::WindowId>(uint32_t pid)> find_window;
  std::function<bool()> f10_held;
  std::function<uint16_t()> pad_buttons;  // PadButtons of pad 0, 0 without one
  std::function<std::optional<qv::platform::JoinableThread>(std::string client_id, uint32_t pid, PresenceStop stop)>
      start_presence;
  std::function<std::chrono::milliseconds()> system_ms;  // since 1970, for capture names
};
// The process-wide seams, the real ones until a test replaces them.
GameWindowSeams& game_window_seams();
GameWindowSeams real_game_window_seams();

}  // namespace tarnwick

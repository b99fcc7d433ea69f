/*
 * Binds each seam of the game window watcher to its real system call and keeps the one set that
 * the process shares.
 */
#include "tarnwick/app/game_seams.h"

#include "qv-platform/foreign_window.h"
#include "qv-platform/game_process.h"
#include "tarnwick/engine/pad_settings.h"
#include "tarnwick/engine/play.h"

namespace tarnwick {

using std::chrono::milliseconds;

// The lambdas fill GameWindowSeams by position, so their order must follow its fields.
GameWindowSeams real_game_window_seams() {
  return {
      [] { return find_game_process(); },
      [](uint32_t pid) { return qv::platform::find_game_window(pid); },
      [] { return qv::platform::f10_key_held(); },
      [] { return read_pad_buttons(); },
      [](std::string id, uint32_t pid, PresenceStop stop) { return start_presence(std::move(id), pid, std::move(stop)); },
      [] {
        return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch());
      },
  };
}

// Built on the first call; returned by reference, so a replaced seam reaches later callers too.
GameWindowSeams& game_window_seams() {
  static GameWindowSeams seams = real_game_window_seams();
  return seams;
}

}  // namespace tarnwick

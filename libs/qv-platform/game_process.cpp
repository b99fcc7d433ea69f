/*
 * Matches executable names and keeps the best window between enumeration steps in the caller's
 * WindowSearch.
 */
#include "qv-platform/game_process.h"

namespace qv::platform {

// Only `file_name` is folded, so `name` must already be lower case: "RAVK.EXE" matches "ravk.exe",
// but not the other way round.
bool is_game_process_name(std::string_view file_name, std::string_view name) {
  if (file_name.size() != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = file_name[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

void pick_largest_window(const WindowFacts& window, WindowSearch& search) {
  if (window.pid != search.pid || !window.visible) return;
  const int64_t area = (window.right - window.left) * (window.bottom - window.top);
  if (area > search.area) {
    search.best = window.id;
    search.area = area;
  }
}

}  // namespace qv::platform

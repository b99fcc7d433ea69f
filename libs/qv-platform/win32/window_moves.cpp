#include "qv-platform/window_moves.h"

#include <windows.h>

namespace qv::platform {

bool system_move_resize(const TopLevelWindow& w, MoveResize what, int root_x, int root_y) {
  HWND hwnd = reinterpret_cast<HWND>(w.window);
  if (!hwnd) return false;
  // Hit-test codes of the window's frame, in MoveResize's order.
  static constexpr WPARAM kHit[] = {HTTOPLEFT, HTTOP, HTTOPRIGHT, HTRIGHT, HTBOTTOMRIGHT,
                                    HTBOTTOM,  HTBOTTOMLEFT, HTLEFT, HTCAPTION};
  // The system's move loop needs the mouse that our press captured.
  ReleaseCapture();
  const LPARAM at = MAKELPARAM(short(root_x), short(root_y));
  SendMessageW(hwnd, WM_NCLBUTTONDOWN, kHit[static_cast<uint8_t>(what)], at);
  return true;
}

}  // namespace qv::platform

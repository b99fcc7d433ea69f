#include "qv-platform/window_moves.h"

#include <windows.h>

namespace qv::platform {

bool system_move_resize(const TopLevelWindow& w, MoveResize what, const PointerTravel& pointer) {
  HWND hwnd = reinterpret_cast<HWND>(w.window);
  if (!hwnd) return false;
  // Hit-test codes of the window's frame, in MoveResize's order.
  static constexpr WPARAM kHit[] = {HTTOPLEFT, HTTOP, HTTOPRIGHT, HTRIGHT, HTBOTTOMRIGHT,
                                    HTBOTTOM,  HTBOTTOMLEFT, HTLEFT, HTCAPTION};
  // The system's move loop starts where the pointer is now, not at the press:
  // the window first catches up with the pointer's way since the press, so
  // the point pressed stays under the pointer.
  const POINT now{pointer.now_x, pointer.now_y};
  const int dx = now.x - pointer.press_x, dy = now.y - pointer.press_y;
  RECT r{};
  if (what == MoveResize::Move && (dx || dy) && GetWindowRect(hwnd, &r))
    SetWindowPos(hwnd, nullptr, r.left + dx, r.top + dy, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  // The system's move loop needs the mouse that our press captured.
  ReleaseCapture();
  const LPARAM at = MAKELPARAM(short(now.x), short(now.y));
  SendMessageW(hwnd, WM_NCLBUTTONDOWN, kHit[static_cast<uint8_t>(what)], at);
  return true;
}

}  // namespace qv::platform

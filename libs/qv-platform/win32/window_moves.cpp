#include "qv-platform/window_moves.h"

#include <windows.h>
#include <windowsx.h>

namespace qv::platform {

bool system_move_resize(const TopLevelWindow& w, MoveResize what, int root_x, int root_y) {
  HWND hwnd = reinterpret_cast<HWND>(w.window);
  if (!hwnd) return false;
  // Hit-test codes of the window's frame, in MoveResize's order.
  static constexpr WPARAM kHit[] = {HTTOPLEFT, HTTOP, HTTOPRIGHT, HTRIGHT, HTBOTTOMRIGHT,
                                    HTBOTTOM,  HTBOTTOMLEFT, HTLEFT, HTCAPTION};
  // The system's move loop starts where the pointer is now, not at the press
  // the caller gives: the window first catches up with the pointer's way
  // since the press, so the point pressed stays under the pointer. "Now" is
  // the place of the last message taken from the queue, which is where wine's
  // loop counts from; GetCursorPos may answer an older or a newer place. Mouse
  // moves still queued are taken first, so that place is the pointer's latest.
  MSG queued;
  while (PeekMessageW(&queued, hwnd, WM_MOUSEMOVE, WM_MOUSEMOVE, PM_REMOVE)) {
  }
  const DWORD at_message = GetMessagePos();
  const POINT now{GET_X_LPARAM(at_message), GET_Y_LPARAM(at_message)};
  RECT r{};
  if (what == MoveResize::Move && (now.x != root_x || now.y != root_y) && GetWindowRect(hwnd, &r))
    SetWindowPos(hwnd, nullptr, r.left + now.x - root_x, r.top + now.y - root_y, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  // The system's move loop needs the mouse that our press captured.
  ReleaseCapture();
  const LPARAM at = MAKELPARAM(short(now.x), short(now.y));
  SendMessageW(hwnd, WM_NCLBUTTONDOWN, kHit[static_cast<uint8_t>(what)], at);
  return true;
}

}  // namespace qv::platform

#include "qv-platform/stop_request.h"

#include <atomic>

#include "qv-platform/win32/win32_util.h"

namespace qv::platform {

namespace {

std::atomic<bool> g_requested{false};
void (*g_wake)() = nullptr;

// The system runs this on a thread of its own. Ctrl+C and Ctrl+Break are
// handled by the request alone; after the console's close the system ends the
// process once the handler returns, so it waits there and lets the frame
// loop's exit work finish first (the system allows it a few seconds).
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      break;
    default:
      return FALSE;
  }
  // A second event while the program closes: the system's default, which ends it.
  if (g_requested.exchange(true)) return FALSE;
  if (g_wake) g_wake();
  if (event == CTRL_CLOSE_EVENT) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

Result<void> install_stop_request(void (*wake)()) {
  g_wake = wake;
  if (!SetConsoleCtrlHandler(on_console_event, TRUE))
    return fail(win32::last_error().context("catching the console's events"));
  return {};
}

bool stop_requested() { return g_requested.load(); }

}  // namespace qv::platform

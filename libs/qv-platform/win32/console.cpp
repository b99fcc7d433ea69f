#include "qv-platform/console.h"

#include <cstdio>

#include "qv-platform/win32/win32_util.h"

namespace qv::platform {

namespace {

// A handle the caller passed: a pipe, a file or a console it shares.
bool passed(DWORD which) {
  const HANDLE h = GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

}  // namespace

void connect_parent_console() {
  const bool out = passed(STD_OUTPUT_HANDLE), err = passed(STD_ERROR_HANDLE);
  if (out && err) return;
  // Denied means a console is attached already (wine attaches a windowed child to its parent's).
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && GetLastError() != ERROR_ACCESS_DENIED) return;  // none: stay silent
  // The C runtime set the streams without a handle up as closed; open them on the console.
  if (!out) std::freopen("CONOUT$", "w", stdout);
  if (!err) std::freopen("CONOUT$", "w", stderr);
}

}  // namespace qv::platform

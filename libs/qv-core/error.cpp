#include "qv-core/error.h"

#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace qv {

Error Error::os(int code) {
  // strerror_r's GNU form may return a static string instead of filling buf.
  char buf[256] = {};
#if defined(_WIN32)
  // Windows codes are GetLastError() values.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(code),
                           0, buf, sizeof buf, nullptr);
  while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == '.')) buf[--n] = '\0';
  const char* text = n ? buf : "unknown error";
#else
  const char* text = strerror_r(code, buf, sizeof buf);
#endif
  return Error(fmt::format("{} (os error {})", text, code), ErrorKind::Os, code);
}

std::string Error::text() const {
  std::string out;
  for (const auto& line : context_) {
    out += line;
    out += ": ";
  }
  out += message_;
  return out;
}

std::string Error::lines() const {
  std::string out;
  for (const auto& line : context_) {
    out += line;
    out += '\n';
  }
  out += message_;
  return out;
}

}  // namespace qv

#include "qv-core/error.h"

#include <cstring>

#if defined(_WIN32)
#include <windows.h>

#include "qv-core/utf8.h"
#endif

namespace qv {

Error Error::os(int code) {
#if defined(_WIN32)
  // Windows codes are GetLastError() values. The text comes as UTF-16 so that
  // it reaches the player intact whatever the ANSI code page.
  wchar_t* wide = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&wide), 0,
      nullptr);
  std::string text = n ? wide_to_utf8(std::wstring_view(wide, n)) : std::string();
  if (wide) LocalFree(wide);
  // "The system cannot find the file specified.\r\n" reads as strerror's texts do.
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = "unknown error";
#else
  // strerror_r's GNU form may return a static string instead of filling buf.
  char buf[256] = {};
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

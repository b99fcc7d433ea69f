#include "qv-core/error.h"

#include <cstring>

namespace qv {

Error Error::os(int code) {
  // strerror_r's GNU form may return a static string instead of filling buf.
  char buf[256] = {};
#if defined(_WIN32)
  strerror_s(buf, sizeof buf, code);
  const char* text = buf;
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

#include "qv-platform/environment.h"

#include <cstdlib>
#include <string>

#include "qv-core/utf8.h"

namespace qv::platform {

std::optional<std::string> env_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value || !utf8_valid(value)) return std::nullopt;
  return std::string(value);
}

void set_env_text(std::string_view name, const std::optional<std::string>& value) {
  const std::string key(name);
  if (value)
    ::setenv(key.c_str(), value->c_str(), 1);
  else
    ::unsetenv(key.c_str());
}

}  // namespace qv::platform

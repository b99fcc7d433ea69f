#pragma once
// Environment variables set (or removed) for the life of the object, then restored.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qv-platform/environment.h"

namespace qv::test {

class EnvVars {
 public:
  EnvVars() = default;
  EnvVars(const EnvVars&) = delete;
  EnvVars& operator=(const EnvVars&) = delete;
  ~EnvVars() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) qv::platform::set_env_text(it->first, it->second);
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    saved_.emplace_back(name, qv::platform::env_text(name));
    qv::platform::set_env_text(name, value);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace qv::test

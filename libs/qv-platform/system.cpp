/*
 * Answers where the running executable is: an override set earlier wins, otherwise the backend is
 * asked on each call.
 */
#include "qv-platform/system.h"

#include <mutex>

#include "qv-platform/environment.h"
#include "qv-platform/system_native.h"

namespace qv::platform {
namespace {

std::mutex g_exe_mutex;
std::optional<std::filesystem::path> g_exe_override;

}  // namespace

void override_executable_path(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(g_exe_mutex);
  g_exe_override = std::move(path);
}

Result<std::filesystem::path> executable_path() {
  {
    std::lock_guard lock(g_exe_mutex);
    // Copied while the lock is held, since another thread may replace the override.
    if (g_exe_override) return *g_exe_override;
  }
  return native_executable_path();
}

}  // namespace qv::platform

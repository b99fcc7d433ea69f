#include "tarnwick/toolchain/install_tools.h"

namespace tarnwick {

// Stubs until the installer lands.
bool winget_available() { return false; }
bool winget_available(std::string_view) { return false; }
qv::Result<std::filesystem::path> install_missing_tools() { return qv::fail("not available in this build yet"); }
std::vector<std::string> install_lines_for(std::span<const std::string>) { return {}; }
qv::Result<std::filesystem::path> start_install_script(std::span<const std::string>) {
  return qv::fail("not available in this build yet");
}
std::string build_tools_script_text(std::span<const std::string>) { return {}; }
qv::Result<void> run_install_script(const std::filesystem::path&) {
  return qv::fail("not available in this build yet");
}

}  // namespace tarnwick

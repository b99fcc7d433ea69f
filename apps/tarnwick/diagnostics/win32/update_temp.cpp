/*
 * Gives the system's temporary folder, turning a failed lookup into an error with the system's
 * text.
 */
#include "tarnwick/diagnostics/update_temp.h"

namespace tarnwick {

qv::Result<std::filesystem::path> update_temp_dir() {
  std::error_code ec;
  auto folder = std::filesystem::temp_directory_path(ec);
  if (ec) return qv::fail(qv::Error::format("the temporary folder is unknown: {}", ec.message()));
  return folder;
}

}  // namespace tarnwick

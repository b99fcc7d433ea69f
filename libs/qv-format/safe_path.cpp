/*
 * Vets names taken from a package and maps each to a path under an output root.
 */
#include "qv-format/safe_path.h"

#include <algorithm>
#include <string>

#include "qv-core/files.h"

namespace qv::format {
namespace fs = std::filesystem;

Result<void> check_safe_path(std::string_view name) {
  if (check_safe_name(name)) return {};
  std::string rewritten(name);
  std::replace(rewritten.begin(), rewritten.end(), '\\', '/');
  return fail("{} names an unsafe path", rewritten);
}

fs::path unpack_destination(const fs::path& root, std::string_view name) {
  std::string rewritten(name);
  std::replace(rewritten.begin(), rewritten.end(), '\\', '/');
  // relative_path() drops a leading slash; joining an absolute path would replace root instead of
  // extending it.
  return root / fs::path(rewritten).relative_path();
}

}  // namespace qv::format

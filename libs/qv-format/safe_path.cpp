#include "qv-format/safe_path.h"

#include <algorithm>
#include <array>
#include <string>

#include "qv-format/package_text.h"

namespace qv::format {
namespace fs = std::filesystem;

namespace {

// Device names that Windows opens instead of a file, whatever the folder or extension.
bool is_windows_device_name(std::string_view piece) {
  std::string_view stem = piece.substr(0, piece.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> kPlain = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  if (std::any_of(kPlain.begin(), kPlain.end(), [&](std::string_view n) { return equals_ascii_ignoring_case(stem, n); }))
    return true;
  if (stem.size() == 4 && (equals_ascii_ignoring_case(stem.substr(0, 3), "com") ||
                           equals_ascii_ignoring_case(stem.substr(0, 3), "lpt")))
    return stem[3] >= '0' && stem[3] <= '9';
  return false;
}

}  // namespace

Result<void> check_safe_path(std::string_view name) {
  std::string rewritten(name);
  std::replace(rewritten.begin(), rewritten.end(), '\\', '/');
  auto unsafe = [&] { return fail("{} names an unsafe path", rewritten); };
  if (rewritten.empty() || rewritten.front() == '/') return unsafe();
  // ':' anywhere covers drive designators and NTFS alternate streams; NUL would cut the name short.
  if (rewritten.find(':') != std::string::npos || rewritten.find('\0') != std::string::npos) return unsafe();
  bool first = true;
  size_t pos = 0;
  while (pos <= rewritten.size()) {
    size_t slash = rewritten.find('/', pos);
    if (slash == std::string::npos) slash = rewritten.size();
    std::string_view piece(rewritten.data() + pos, slash - pos);
    pos = slash + 1;
    if (piece.empty()) continue;
    if (piece == ".." || (first && piece == ".")) return unsafe();
    if (is_windows_device_name(piece)) return unsafe();
    first = false;
  }
  return {};
}

fs::path unpack_destination(const fs::path& root, std::string_view name) {
  std::string rewritten(name);
  std::replace(rewritten.begin(), rewritten.end(), '\\', '/');
  return root / fs::path(rewritten).relative_path();
}

}  // namespace qv::format

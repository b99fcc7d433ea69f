/*
 * Reads a file's last write time from its attributes, without opening the file, and rebases it
 * from the Windows epoch to nanoseconds since 1970.
 */
#include <windows.h>

#include "tarnwick/gamedata/unpack.h"

namespace tarnwick {

unsigned __int128 package_time_ns(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  // 100 ns units since 1601; the difference to 1970 is 116444736000000000 of them.
  constexpr uint64_t kUnixEpoch = 116444736000000000ull;
  const uint64_t ticks = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                         data.ftLastWriteTime.dwLowDateTime;
  if (ticks < kUnixEpoch) return 0;
  // Widened before the multiplication, since a large 64-bit tick count times 100 would overflow.
  return static_cast<unsigned __int128>(ticks - kUnixEpoch) * 100u;
}

}  // namespace tarnwick

#include <sys/stat.h>

#include "tarnwick/gamedata/unpack.h"

namespace tarnwick {

unsigned __int128 package_time_ns(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  // Cut to the 100 ns grain a Windows file time has, so one package gives one
  // identity whichever system wrote the marker.
  const uint64_t ticks = static_cast<uint64_t>(st.st_mtim.tv_sec) * 10'000'000u +
                         static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100u;
  return static_cast<unsigned __int128>(ticks) * 100u;
}

}  // namespace tarnwick

#include "qv-platform/wall_clock.h"

#include <time.h>

namespace qv::platform {

uint64_t utc_file_time() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t intervals = static_cast<int64_t>(now.tv_sec) * 10'000'000 + now.tv_nsec / 100;
  // Before 1601 cannot be told apart from the epoch itself; callers treat it as "before 1970".
  return intervals < -static_cast<int64_t>(kUnixEpochFileTime) ? 0
                                                              : static_cast<uint64_t>(intervals) + kUnixEpochFileTime;
}

}  // namespace qv::platform

/*
 * Reads the precise UTC system time as one 64-bit count of 100-nanosecond ticks since 1601.
 */
#include "qv-platform/wall_clock.h"

#include "qv-platform/win32/win32_util.h"

namespace qv::platform {

uint64_t utc_file_time() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  return static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
}

}  // namespace qv::platform

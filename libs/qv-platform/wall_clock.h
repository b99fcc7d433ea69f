#pragma once
// The host's precise wall clock in UTC, as the console's calendar services need it.

#include <cstdint>

namespace qv::platform {

// 100-nanosecond intervals since 1601-01-01 00:00:00 UTC (a Windows file time).
uint64_t utc_file_time();

// File time of 1970-01-01 00:00:00 UTC.
inline constexpr uint64_t kUnixEpochFileTime = 116'444'736'000'000'000;

}  // namespace qv::platform

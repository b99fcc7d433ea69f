#pragma once
// CPU time of the calling thread, user and system: what one frame costs the
// drawing thread, whatever else the machine runs.

#include <sys/resource.h>

namespace qv::bench {

inline double thread_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace qv::bench

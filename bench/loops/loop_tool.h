#pragma once
// What the guest loop tools share: their way out on a bad argument, their
// number parsing, and the CPU time of the calling thread.

#include <sys/resource.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qv::bench {

// Set by each tool to its own name, so a message says who stopped.
extern const char* const kToolName;

[[noreturn]] inline void die(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", kToolName, why.c_str());
  std::exit(1);
}

inline uint64_t number(const char* text) {
  char* end = nullptr;
  const uint64_t v = std::strtoull(text, &end, 0);
  if (!end || *end) die(fmt::format("not a number: {}", text));
  return v;
}

inline double thread_seconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace qv::bench

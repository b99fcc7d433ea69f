// libFuzzer target: one input is a task log's text, given to the build-log
// classifier (error lines, the excerpt after the first, the repairable
// failures) and to the --verify-log report. An excerpt must open with an
// error line of the input, and the report must name one exactly when the
// excerpt finds one; a difference aborts (a finding).
// QV_FUZZ_SEEDS=DIR writes a few logs (a clean build, compiler and CMake
// failures) into DIR first.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarnwick/tasks/diagnose.h"
#include "tests/support/fuzz_io.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto dir = qv::fuzz::seed_dir();
  if (dir.empty()) return 0;
  const std::pair<const char*, std::string_view> seeds[] = {
      {"clean.log", "Tarnwick 0.1.0 (abc)\nBuild: 2026-01-01 00.00.00 UTC\n\n-- Configuring done\n-- Build files written\n"},
      {"compiler.log", "-- Configuring done\nmain.c(12): error C2065: 'x': undeclared identifier\n  in here\n\n-- next\n"},
      {"cmake.log", "CMake Error at CMakeLists.txt:3 (project):\n  The source directory does not match the cache\n"},
      {"shell.log", "'ninja' is not recognized as an internal or external command,\r\noperable program\r\n"},
  };
  for (const auto& [name, text] : seeds) qv::fuzz::write_bytes(dir / name, qv::fuzz::text_bytes(text));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto excerpt = tarnwick::first_error_excerpt(text);
  if (excerpt) {
    const std::string_view first = std::string_view(*excerpt).substr(0, excerpt->find('\n'));
    if (!tarnwick::is_error_line(first) || text.find(first) == std::string_view::npos) std::abort();
  }
  (void)tarnwick::is_half_fetched_dependency(text);
  (void)tarnwick::is_unusable_cmake_cache(text);
  (void)tarnwick::is_foreign_cmake_cache(text);
  const std::string report = tarnwick::verify_log_report(text);
  if ((report.find("\nfirst error:\n") != std::string::npos) != excerpt.has_value()) std::abort();
  return 0;
}

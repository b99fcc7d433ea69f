#pragma once
// What each platform's process_scripts.h hands to the shared process tests.

#include <cstddef>
#include <string>

#include "qv-platform/process.h"

namespace qv::platform::test {

// A child that writes far more than a pipe holds on both streams at once.
struct Flood {
  ProcessOptions options;
  size_t outs, errs;
};

// A filter that passes its input on while we are still writing it.
struct Echo {
  ProcessOptions options;
  std::string expected;  // its stdout lines joined with "\n", plus a last "\n"
};

// A program that prints its folder, then the variables the edits touched.
struct EnvProbe {
  ProcessOptions options;
  std::string values;  // the second line
};

// A start that must fail with exactly this text.
struct StartFailure {
  ProcessOptions options;
  std::string text;
};

}  // namespace qv::platform::test

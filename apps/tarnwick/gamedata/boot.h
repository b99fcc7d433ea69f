#pragma once
// The boot test: the decoded main module run in-process, and what it leaves.

#include <cstdint>

#include "qv-boot/run/run.h"

namespace tarnwick {

// What a finished boot test hands to the UI.
struct BootOutput {
  qv::boot::RunReport report;
  uint64_t elapsed_ms = 0;
};

}  // namespace tarnwick

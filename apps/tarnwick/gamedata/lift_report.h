#pragma once
// The lift report as the Diagnostics page shows it and the diagnostics export
// includes it; no file of its own.

#include <string>

#include "qv-core/error.h"
#include "qv-lift/coverage.h"

namespace tarnwick {

// Pretty-printed JSON, laid out as last-boot.json; a coverage that is not a
// finite number is null. Callers show an empty text on an error.
qv::Result<std::string> write_lift_report(const qv::lift::LiftReport& report);

}  // namespace tarnwick

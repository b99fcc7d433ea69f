#include "tarnwick/diagnostics/fatal_signal.h"

namespace tarnwick {

// Windows reports faults through structured exceptions, not signals; the
// terminate hook covers uncaught C++ exceptions there.
void install_fatal_signal_handlers(FatalSignalReport) {}

}  // namespace tarnwick

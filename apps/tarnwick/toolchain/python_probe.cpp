/*
 * Fixed answers for now: the arguments are ignored, no interpreter is started, statuses are
 * PythonMissing and texts are empty.
 */
#include "tarnwick/toolchain/python_probe.h"

namespace tarnwick {

// Stubs until the probe lands.
PythonStatus probe_python_modules(const std::filesystem::path&, std::chrono::milliseconds) { return PythonMissing{}; }
PythonStatus python_status_from_output(std::string_view, std::string_view) { return PythonMissing{}; }
std::string python_status_text(const PythonStatus&) { return {}; }
std::string_view python_probe_script() { return {}; }

}  // namespace tarnwick

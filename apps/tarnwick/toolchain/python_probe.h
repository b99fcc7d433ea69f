#pragma once
// Proof that the engine's Python environment works: an embedded script run
// in its interpreter reports the version, the executable, whether it is a
// virtual environment and the interpreter started, and the modules that fail
// to import.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace tarnwick {

struct PythonProbe {
  std::string version;     // such as 3.12.8
  std::string executable;  // the interpreter's own idea of its path
  bool operator==(const PythonProbe&) const = default;
};

struct PythonMissing {
  bool operator==(const PythonMissing&) const = default;
};
struct PythonFailed {
  std::string error;
  bool operator==(const PythonFailed&) const = default;
};
// Ready (a PythonProbe), Missing (no interpreter file), or Failed (why).
using PythonStatus = std::variant<PythonProbe, PythonMissing, PythonFailed>;

// The 12 characters that begin the script's report line.
inline constexpr std::string_view kPythonProbeMarker = "QV_PY_PROBE ";
// An interpreter that has not answered by then is stopped.
inline constexpr std::chrono::milliseconds kPythonModuleProbeLimit = std::chrono::seconds(30);

PythonStatus probe_python_modules(const std::filesystem::path& python_path,
                                  std::chrono::milliseconds limit = kPythonModuleProbeLimit);
// What the interpreter printed, read into a status (steps after the run).
PythonStatus python_status_from_output(std::string_view out, std::string_view err);
// "ready", "the interpreter is missing", or the error text.
std::string python_status_text(const PythonStatus& status);
// The embedded script, run as the interpreter's -c program.
std::string_view python_probe_script();

}  // namespace tarnwick

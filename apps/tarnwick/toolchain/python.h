#pragma once
// Python 3 for the launcher's own scripts, preferring the engine's generated
// environment (tools\.venv), and the reset of an environment that is unusable.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "qv-core/error.h"

namespace tarnwick {

// A program (a path or a bare name) and its leading arguments; callers append
// the script or "-c" and code.
using PythonCommand = std::vector<std::string>;

// A probe that has not answered by then counts as absent: a Python that hangs
// (a broken environment waiting on a network drive) must not hold a task.
inline constexpr std::chrono::milliseconds kPythonProbeLimit{30'000};

// Python's isolated mode, the decode bridge's first argument: PYTHONPATH and
// the user's own site-packages are not seen, so the `rude` package counts only
// where the bridge's Python itself has it.
inline constexpr std::string_view kIsolatedMode = "-I";

// The engine's environment interpreter (when it is a file), "py -3", "python", "python3".
std::vector<PythonCommand> python3_candidates();
// The same with the engine folder given (none: no environment candidate).
std::vector<PythonCommand> python3_candidates(const std::optional<std::filesystem::path>& engine);
// The first candidate whose "--version" output (stdout then stderr) holds
// "Python 3", whatever its exit code; {"python"} when none does.
PythonCommand first_python3(const std::vector<PythonCommand>& candidates,
                            std::chrono::milliseconds probe_limit = kPythonProbeLimit);
// first_python3(python3_candidates()).
PythonCommand python3_command();

// Removes the engine's tools\.venv when it is plainly a folder of its own; a
// link (whose target is never touched) or a file is refused with a text that
// says what to do. Missing is success.
qv::Result<void> reset_unusable_venv(const std::filesystem::path& engine);

}  // namespace tarnwick

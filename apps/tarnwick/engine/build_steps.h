#pragma once
// What steps 0, 1, 2 and 4 of the engine build share with their tests: the
// failure texts they build and the facts they work out.

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// Step 0: "creating tools\.venv needs a Python 3.9 or newer: {} ...".
std::string venv_needs_python_error(std::string_view failure);

// Step 2: "{}\n\nThe game cannot be built for this processor.".
std::string cpu_unsupported_error(std::string_view missing);

// Step 2's NX_JOBS: processors minus 2, at least 1; 8 when the count is unknown.
std::string build_jobs_text(std::optional<unsigned> processors);

// The six modules the recompile turns into ravk_{}.lib, in order.
inline constexpr std::string_view kRecompiledModules[] = {"main", "sdk", "subsdk0", "subsdk1", "subsdk2", "rtld"};

}  // namespace tarnwick

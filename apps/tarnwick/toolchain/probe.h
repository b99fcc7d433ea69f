#pragma once
// Proof that the toolchain works: compile and link the smallest program with
// exactly the tools and environment the build will use. Also the two texts a
// toolchain is shown by: a summary line and a fingerprint.

#include <filesystem>
#include <string>
#include <string_view>

#include "qv-core/error.h"
#include "qv-platform/environment.h"
#include "tarnwick/toolchain/scan.h"

namespace tarnwick {

// toolchain_probe.cpp, 336 bytes: the header, the library and the system call a build needs first.
inline constexpr std::string_view kProbeSource =
    "#include <bit>\n"
    "#include <cstdint>\n"
    "#include <string>\n"
    "#include <vector>\n"
    "#include <windows.h>\n"
    "\n"
    "int main()\n"
    "{\n"
    "    std::string name = \"probe\";\n"
    "    std::vector<int> values{1, 2, 3};\n"
    "    const unsigned width = std::bit_width(static_cast<unsigned>(values.size()));\n"
    "    return static_cast<int>(width + name.size() - GetCurrentProcessId() * 0);\n"
    "}\n";

// Compiles toolchain_probe.cpp in `work` with `clang_cl`, then links it with
// the lld-link beside it (skipped when there is none: the scan reports that).
// Each child gets our environment scrubbed of the build variables, then `env`.
qv::Result<void> probe_toolchain(const std::filesystem::path& clang_cl, const qv::platform::EnvPairs& env,
                                 const std::filesystem::path& work);

// The message of a failed "compile" or "link": the first output line that
// speaks of an error or of a file it cannot open, and the INCLUDE that led there.
std::string probe_failure_text(std::string_view step, const std::filesystem::path& tool, std::string_view out,
                               std::string_view err, const qv::platform::EnvPairs& env);

// "running {program}: {error}".
std::string running_error(const std::filesystem::path& program, std::string_view error);

// "Visual Studio 17.14 at ...; MSVC toolset ...; Windows SDK ...; clang-cl ...; lld-link ...; CMake ...; Ninja ...".
std::string toolchain_summary(const ToolchainInfo& toolchain);

// Install folder, toolset, SDK version, clang-cl path and version, joined with "|".
std::string toolchain_fingerprint(const ToolchainInfo& toolchain);

}  // namespace tarnwick

#pragma once
// The Visual Studio environment: vcvars64.bat run once in a hidden cmd, and
// every variable it leaves captured from `set`. clang-cl finds the MSVC
// headers and libraries and the Windows SDK only through these variables.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv-core/error.h"
#include "qv-platform/environment.h"
#include "qv-platform/process.h"
#include "tarnwick/toolchain/visual_studio.h"
#include "tarnwick/toolchain/facts.h"

namespace tarnwick {

struct MsvcEnv {
  std::map<std::string, std::string> vars;  // everything `set` printed; names exact, case included
  qv::platform::EnvPairs pairs;             // what build children need, in kMsvcEnvNames order
};

// The variables a build child takes from the captured environment, in this order, each when present.
inline constexpr std::string_view kMsvcEnvNames[] = {
    "INCLUDE", "LIB", "LIBPATH", "PATH", "UCRTVersion", "WindowsSDKVersion", "VCToolsInstallDir", "VCINSTALLDIR",
};

// A vcvars64.bat that has not finished by then is stopped and the setup counts as failed.
inline constexpr std::chrono::milliseconds kVcvarsLimit = std::chrono::seconds(120);

// {temp}\tarnwick-vcvars-{pid}.cmd: the pid keeps two launchers apart.
std::filesystem::path vcvars_script_path();

// The three CR LF lines of the script. cmd expands "%" in a batch line, so a
// "%" of the path is written "%%".
std::string vcvars_script_text(const std::filesystem::path& vcvars64);

// The variables of a `set` listing: NAME=value lines whose name is ASCII
// letters, digits, "(", ")" and "_"; a later line wins. Lines of cmd's
// per-drive folders ("=C:=C:\") and anything else are skipped.
std::map<std::string, std::string> parse_set_listing(std::string_view listing);
// The pairs build children take from `vars`, in kMsvcEnvNames order; on
// Windows a name matches whatever its case (its `set` prints "Path").
qv::platform::EnvPairs msvc_env_pairs(const std::map<std::string, std::string>& vars);

// The setup for the install a fresh build-tools scan chooses.
qv::Result<MsvcEnv> setup_msvc_env();
// The setup for `vs` (none: the "not found" error), cmd stopped after `limit`.
qv::Result<MsvcEnv> setup_msvc_env_for(const std::optional<VsInstall>& vs,
                                       std::chrono::milliseconds limit = kVcvarsLimit);

// The setup made on the first call, an error included (concurrent first
// callers wait for it), then kept for the process.
const qv::Result<MsvcEnv>& cached_msvc_env();
RememberedFact<qv::Result<MsvcEnv>>& msvc_env_fact();

// vcvars64.bat and the major version of the first install the cached scan
// lists (not necessarily the one it chose); none without installs. The file is not checked.
std::optional<std::pair<std::filesystem::path, uint32_t>> cached_vcvars();

// --- A finished child, as the setup and the toolchain probe need it ----------

struct CapturedRun {
  qv::platform::ExitStatus status;
  std::string out;  // standard output, each line ended by "\n", invalid UTF-8 replaced
  std::string err;  // standard error, the same way
};

// Runs argv with standard input empty and both streams captured until it
// ends (or, with a limit, until the limit, when its tree is stopped: none).
// The start failure is the error.
qv::Result<std::optional<CapturedRun>> run_captured(qv::platform::ProcessOptions options,
                                                    std::optional<std::chrono::milliseconds> limit);

}  // namespace tarnwick

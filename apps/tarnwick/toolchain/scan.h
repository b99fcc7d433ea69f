#pragma once
// The toolchain the engine build relies on: a build-tools scan with no
// problem, the Visual Studio environment, the MSVC toolset and Windows SDK
// that environment establishes, and the variables every build child gets.
// When anything is missing, one message for the player instead.

#include <filesystem>
#include <string_view>

#include "qv-core/error.h"
#include "qv-platform/environment.h"
#include "tarnwick/toolchain/build_tools.h"
#include "tarnwick/toolchain/msvc_env.h"
#include "tarnwick/toolchain/facts.h"

namespace tarnwick {

struct ToolchainInfo {
  BuildToolsScan scan;             // with the established toolset and SDK; no problems
  qv::platform::EnvPairs env;      // set in every build child, in this order
  std::filesystem::path clang_cl;  // the scan's clang-cl
};

// A fresh build-tools scan, the cached Visual Studio environment and the tool
// PATH override, put together.
qv::Result<ToolchainInfo> scan_toolchain();
// The same from given parts: `tool_path` is the text PATH starts with.
qv::Result<ToolchainInfo> toolchain_from(BuildToolsScan scan, const qv::Result<MsvcEnv>& msvc,
                                         std::string_view tool_path);

// The result of the first call, an error included (concurrent first callers
// wait for it), then kept until forget_toolchain_facts.
const qv::Result<ToolchainInfo>& cached_toolchain();
RememberedFact<qv::Result<ToolchainInfo>>& toolchain_fact();

// What every build child starts from: the cached toolchain's pairs, or only
// PATH = the tool PATH override when the scan failed.
qv::platform::EnvPairs toolchain_build_env();

}  // namespace tarnwick

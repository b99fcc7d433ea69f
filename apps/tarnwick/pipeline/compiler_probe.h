#pragma once
// The compiler probes that run before the shard build: a one-line file, the
// generated headers, then the first shard, so that a broken toolchain is
// reported once with a hint instead of once per shard.

#include <filesystem>
#include <optional>
#include <string>

#include "tarnwick/toolchain/compiler.h"
#include "tarnwick/tasks/tasks.h"

namespace tarnwick {

// The probe files' texts (36 and 89 bytes), written into the C folder.
inline constexpr std::string_view kCcProbeText = "int qv_cc_probe(void) { return 0; }\n";
inline constexpr std::string_view kHeaderProbeText =
    "#include <qv_aarch64.h>\n#include <qv_dispatch.h>\nint qv_header_probe(void) { return 0; }\n";

// At most this many lines of a failing probe's standard error go to the task log.
inline constexpr size_t kProbeLogLines = 60;

// The stages in order; none when every stage passed, else the text that says
// what failed (one note per failing stage, its first lines of standard error
// in the log). Without a first shard only the first two stages run. A set
// cancel flag stops a running probe: "cancelled by the user".
std::optional<std::string> probe_c_compiler(const TaskCtx& ctx, const CompilerCommand& compiler,
                                            const std::filesystem::path& c_folder,
                                            const std::optional<std::filesystem::path>& first_shard);

}  // namespace tarnwick

#pragma once
// Every external program of a build runs through run_task_command: a
// controlled environment, its lines streamed into the task and its log, the
// whole process tree stopped on cancel, and one plain failure text.

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv-platform/process.h"
#include "tarnwick/tasks/tasks.h"

namespace tarnwick {

// What a cancelled command, and so a cancelled task, ends with.
inline constexpr std::string_view kCancelledTaskText = "cancelled";

using EnvPair = std::pair<std::string, std::string>;

// The compiler and Python variables a build child must not inherit; the
// toolchain notes name the ones the launcher itself was started with.
inline constexpr std::string_view kBuildEnvNames[] = {
    "CC",         "CXX",          "CL",     "INCLUDE",      "LIB",         "LIBPATH",
    "VCINSTALLDIR", "VCToolsInstallDir", "WindowsSdkDir", "WindowsSDKVersion", "CMAKE_C_COMPILER", "CMAKE_CXX_COMPILER",
    "CMAKE_GENERATOR", "NX_TOOLCHAIN", "NX_LLVM", "NX_VCVARS",   "PYTHONHOME",  "PYTHONPATH",
};

// Removes the eighteen names from the environment a child will get.
void scrub_build_env(std::vector<qv::platform::EnvEdit>& env);
// The launcher's own values of those names, in table order (empty values kept).
std::vector<EnvPair> inherited_build_env();

inline constexpr size_t kRecentLinesKept = 4000;
inline constexpr size_t kErrorBlockLines = 8;

// What one run keeps of its output: the last lines, and the block from the
// first error line on. Each has its own lock; no caller ever holds both.
struct RunCollections {
  std::mutex recent_mutex;
  std::deque<std::string> recent_lines;
  std::mutex block_mutex;
  std::optional<std::vector<std::string>> error_block;
};

void collect_output_line(RunCollections& collections, const std::string& line);

// The program a shell said it does not know: the text between the first pair
// of single quotes of a message holding "is not recognized".
std::optional<std::string> missing_command_name(std::string_view text);

// "exit code: 3", or "exit code: 0xc0000005" for a code with its top bit set.
std::string exit_status_text(uint32_t code);

// The failure text of a run that ended with a non-zero code (or a signal).
std::string command_failure_text(std::string_view command, int32_t code, std::string_view status_text,
                                 RunCollections& collections);

// Where every child starts from: the scan's pairs when the toolchain scan
// succeeded, else only PATH (the tool PATH override). The toolchain code
// installs the real source; until then children keep the launcher's PATH.
using BuildEnvSource = std::function<std::vector<EnvPair>()>;
void set_build_env_source(BuildEnvSource source);

struct CommandFlags {
  bool powershell_script = false;  // an engine PowerShell script: its execution policy is bypassed
};

// Runs `program` with `arguments` in `folder` until it ends; none on success,
// else the failure text (kCancelledTaskText when the task was cancelled).
std::optional<std::string> run_task_command(const TaskCtx& ctx, const std::filesystem::path& folder,
                                            std::string_view program, const std::vector<std::string>& arguments,
                                            const std::vector<EnvPair>& environment, CommandFlags flags = {});

}  // namespace tarnwick

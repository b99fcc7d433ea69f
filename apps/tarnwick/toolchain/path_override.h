#pragma once
// The tool search path: every tool folder that exists (the engine's carried
// tools, LLVM, CMake, Visual Studio's CMake, package managers' shims ...)
// ahead of the process's own PATH. Children of tasks get it as PATH, and the
// launcher looks tools up by name in it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-platform/environment.h"
#include "tarnwick/toolchain/facts.h"

namespace tarnwick {

// What the folders are found from besides the environment.
struct ToolPathSources {
  std::optional<std::filesystem::path> engine{};     // locate_engine
  std::optional<std::filesystem::path> clang_cl{};   // the clang-cl that LLVM discovery found
  std::vector<std::filesystem::path> vs_installs{};  // install folders, in the installs list's order
};

// The sources as the launcher finds them now.
ToolPathSources find_tool_path_sources();

// The text from `sources` and the environment as it is now: the existing
// candidate folders in order (duplicates kept), then PATH's value (an empty
// piece when unset), joined with the search-path separator.
std::string build_tool_path_override(const ToolPathSources& sources);

// build_tool_path_override(find_tool_path_sources()), computed on the first
// call (concurrent first callers wait for it) and kept until
// forget_toolchain_facts (toolchain/facts.h).
const std::string& tool_path_override();
RememberedFact<std::string>& tool_path_fact();

// A build child's listing gets PATH = "{override}{sep}{listing's PATH}": the
// listing's own PATH pair (any letter case on Windows, where Path is the same
// variable) is replaced in place, else one is appended.
void put_tool_path_first(qv::platform::EnvPairs& listing, std::string_view override_text);

}  // namespace tarnwick

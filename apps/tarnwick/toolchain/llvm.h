#pragma once
// The one clang-cl every build step uses, its version, and the lld-link beside it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

struct LlvmInfo {
  std::filesystem::path clang_cl;  // full path of clang-cl.exe
  std::string version;             // such as 23.1.5; empty when it could not be read
  uint32_t major = 0;              // the first number of `version`; 0 without one
  bool operator==(const LlvmInfo&) const = default;
};

// Where clang-cl is looked for, in order: NX_LLVM, NX_LLVM_BIN,
// NX_TOOLCHAIN\llvm\bin, the engine's carried tools\bin, C:\Program Files\LLVM\bin,
// then the folders of PATH.
std::vector<std::filesystem::path> llvm_candidate_folders();

// The first candidate holding clang-cl, with the version it prints for
// --version; none when no candidate holds one.
std::optional<LlvmInfo> find_llvm();

// The version in clang's --version output: the word after "clang version "
// or else "llvm version " (any letter case) that reads as a version; empty
// when a marker ends its line, or when no line gives one.
std::string clang_version_in(std::string_view output);

// lld-link.exe in the folder of `clang_cl`, when it is a file there.
std::optional<std::filesystem::path> lld_link_beside(const std::filesystem::path& clang_cl);

}  // namespace tarnwick

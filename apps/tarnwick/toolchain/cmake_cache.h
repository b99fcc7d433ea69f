#pragma once
// Whether a build folder's CMake cache still fits the toolchain the build
// now uses, and clearing it when it does not.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// None when the cache may be used (or there is none, or it cannot be read);
// otherwise why it does not fit: another compiler, a generator other than
// Ninja, or another toolchain file (compared only when `toolchain_file` is
// not empty). A cached bare "clang-cl" fits while find_llvm finds one.
std::optional<std::string> check_cmake_cache(const std::filesystem::path& build_dir,
                                             const std::filesystem::path& compiler, std::string_view toolchain_file);

// The comparable form of a path as CMake or the launcher writes it: trimmed,
// unquoted, "\" separators, lower case, "." and ".." resolved, no empty pieces.
std::string normalize_cache_path(std::string_view text);

// Deletes {build_dir}/CMakeCache.txt and {build_dir}/CMakeFiles; failures are ignored.
void clear_cmake_cache(const std::filesystem::path& build_dir);

}  // namespace tarnwick

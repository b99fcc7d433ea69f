#pragma once
// The game's shader archives copied out of a .nx or .nup into
// <engine>/work/shaders/romfs, because the engine's shader extractor walks a
// folder. A stamp written last names the package, its file count and version.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "qv-core/error.h"

namespace tarnwick {

inline constexpr std::string_view kShaderArchiveSuffixes[] = {".bfsha", ".ptcl", ".arc", ".sarc", ".bnsh"};

std::filesystem::path shader_archive_dir(const std::filesystem::path& engine);  // work/shaders/romfs

// The path, ASCII lower-cased and without one trailing ".zst", ends with a
// shader suffix.
bool is_shader_archive(std::string_view path);

// The folder to read is already there: the source folder itself, or an
// earlier copy whose stamp matched.
struct ShaderArchivesCurrent {
  std::filesystem::path folder;
};
struct ShaderArchivesWritten {
  std::filesystem::path folder;
  uint64_t count = 0;
  uint64_t bytes = 0;
};
using ShaderArchiveCopy = std::variant<ShaderArchivesCurrent, ShaderArchivesWritten>;

qv::Result<ShaderArchiveCopy> copy_shader_archives(const std::filesystem::path& engine,
                                                   const std::filesystem::path& source);

}  // namespace tarnwick

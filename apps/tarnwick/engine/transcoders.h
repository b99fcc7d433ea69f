#pragma once
// Step 3 of the engine build: the pinned sources of the texture transcoders
// in tools/textures/third_party, fetched by the engine's script when missing.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

#include "qv-core/error.h"
#include "tarnwick/tasks/tasks.h"

namespace tarnwick {

inline constexpr size_t kTextureStep = 3;

// A file the sources must hold, with the SHA-256 of its pinned version when
// it is known (empty: only present).
struct TextureSourceFile {
  std::string_view windows_form;  // below the engine folder
  std::string_view sha256;
};
inline constexpr TextureSourceFile kTextureSourceFiles[] = {
    {"tools\\textures\\third_party\\astc-encoder\\CMakeLists.txt", ""},
    {"tools\\textures\\third_party\\bc7enc_rdo\\CMakeLists.txt", ""},
    {"tools\\textures\\third_party\\ispc\\ispc-v1.32.0-windows\\bin\\ispc.exe", ""},
};

// Each of the three paths is a file (links followed).
bool texture_sources_complete(const std::filesystem::path& engine);

// Step 3 with the given file table (tests give digests of their own).
qv::Result<void> run_texture_step(const TaskCtx& ctx, const std::filesystem::path& engine,
                                  std::span<const TextureSourceFile> files = kTextureSourceFiles);

}  // namespace tarnwick

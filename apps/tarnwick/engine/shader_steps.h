#pragma once
// Steps 5 and 6 of the engine build: a shader translator at hand (prebuilt,
// built earlier or built now with the .NET SDK), then the game's shader blocks
// extracted into a corpus and translated to SPIR-V in up to three attempts.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qv-core/error.h"
#include "tarnwick/engine/translator.h"
#include "tarnwick/tasks/tasks.h"

namespace tarnwick {

inline constexpr size_t kTranslatorStep = 5;
inline constexpr size_t kShaderStep = 6;
inline constexpr int kTranslatorAttempts = 3;

inline constexpr std::string_view kTranslatorWorkDirError =
    "the launcher's work folder is not set, so the translator cannot be built outside this path";

// {work}/shaders-src: where the sources are built when MSBuild cannot take
// the engine folder's path.
std::optional<std::filesystem::path> translator_staging_dir();
// An apostrophe or a character outside ASCII in the path's text.
bool needs_translator_staging(const std::filesystem::path& engine);

// The text a failed translator build reports.
std::string classify_dotnet_build_error(std::string_view text);
// "; {} blocks are beyond the translator (listed in results.tsv)" when any failed.
std::string translator_blocks_note(const TranslationTally& tally);

// Step 5: gives the prebuilt translator, if there is one, for step 6.
qv::Result<std::optional<std::filesystem::path>> run_translator_step(const TaskCtx& ctx,
                                                                     const std::filesystem::path& engine);

// What step 6 needs besides the engine folder.
struct ShaderStepInputs {
  std::filesystem::path game_data;       // a package read in place, or the RomFS folder
  std::string python;                    // the interpreter's display text
  std::filesystem::path prepared_exefs;  // game/dump/exefs
  std::optional<std::filesystem::path> translator;  // step 5's prebuilt translator
};
// Step 6: gives the RomFS overlay (none when nothing is packed) for step 7.
qv::Result<std::optional<std::filesystem::path>> run_shader_step(const TaskCtx& ctx,
                                                                 const std::filesystem::path& engine,
                                                                 const ShaderStepInputs& inputs);

}  // namespace tarnwick

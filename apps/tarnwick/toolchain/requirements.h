#pragma once
// The fixed table of outside tools the native build and its preparation can
// need: one row per tool, in the order of every check and report.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tarnwick {

enum class InstallHintKind : uint8_t {
  Winget = 0,  // a winget command line
  Pip = 1,     // a pip command line
  Manual = 2,  // an instruction for the user; nothing can run it
};

struct InstallHint {
  InstallHintKind kind = InstallHintKind::Manual;
  std::string_view text;
};

enum class Stage : uint8_t { Decode = 0, Recompilation = 1, BuildGame = 2, Shaders = 3 };

enum class RequirementLevel : uint8_t {
  Required = 0,     // always needed
  Conditional = 1,  // needed only when the engine folder holds no prebuilt shader translator
  Optional = 2,     // never needed; reported only
};

// Which probe checks a row; equal to the row's position in the table.
enum class RequirementKind : uint8_t {
  vs = 0,
  sdk,
  clang,
  cmake,
  ninja,
  nasm,
  git,
  pwsh,
  uv,
  dotnet_sdk,
  dotnet_runtime,
  translator,
  python,
  rude,
  cc,
};

inline constexpr size_t kRequirementCount = 15;

struct Requirement {
  std::optional<InstallHint> install;  // none for the .NET runtime and the shader translator
  std::string_view id;                 // also the program name of the tools probed by name
  std::string_view name;               // display name; install_hint looks rows up by it
  std::span<const uint32_t> min_version;  // most significant first; empty: any version
  std::span<const Stage> stages;          // exactly one per row
  std::string_view needed_for;
  std::optional<std::string_view> min_version_text;
  RequirementLevel level = RequirementLevel::Required;
  RequirementKind kind = RequirementKind::vs;
};

// The fifteen rows in table order; constant for the life of the program.
std::span<const Requirement> requirements();

// "Decode", "Recompilation", "Build the game", "Shaders".
std::string_view stage_label(Stage stage);

}  // namespace tarnwick

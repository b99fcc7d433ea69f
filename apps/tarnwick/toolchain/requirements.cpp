#include "tarnwick/toolchain/requirements.h"

#include <array>

namespace tarnwick {

namespace {

constexpr uint32_t kMin17[] = {17};
constexpr uint32_t kMin10[] = {10};
constexpr uint32_t kMin23[] = {23};
constexpr uint32_t kMin3_25[] = {3, 25};
constexpr uint32_t kMin2_14[] = {2, 14};
constexpr uint32_t kMin7[] = {7};
constexpr uint32_t kMin3_9[] = {3, 9};

constexpr Stage kDecode[] = {Stage::Decode};
constexpr Stage kRecompilation[] = {Stage::Recompilation};
constexpr Stage kBuildGame[] = {Stage::BuildGame};
constexpr Stage kShaders[] = {Stage::Shaders};

using K = RequirementKind;
using L = RequirementLevel;

constexpr InstallHint winget(std::string_view text) { return {InstallHintKind::Winget, text}; }

const std::array<Requirement, kRequirementCount> kRequirements{{
    {winget("winget install --id Microsoft.VisualStudio.2022.BuildTools --exact --override \"--add "
            "Microsoft.VisualStudio.Workload.VCTools --includeRecommended\" --accept-package-agreements "
            "--accept-source-agreements"),
     "vs", "Visual Studio C++ tools", kMin17, kBuildGame,
     "The MSVC standard library and libraries that clang-cl compiles against. Build Tools is enough; no IDE is "
     "needed.",
     "2022 (17) or newer", L::Required, K::vs},
    {InstallHint{InstallHintKind::Manual,
                 "Add Windows 11 SDK under Individual components in the Visual Studio Installer, or install the "
                 "standalone SDK, then press Check again."},
     "sdk", "Windows 10/11 SDK", kMin10, kBuildGame,
     "The Windows headers and import libraries. Comes with the Visual Studio line above; an SDK on another drive "
     "is found through Visual Studio.",
     "10.0", L::Required, K::sdk},
    {winget("winget install --id LLVM.LLVM --exact --accept-package-agreements --accept-source-agreements"), "clang",
     "LLVM (clang-cl and lld-link)", kMin23, kBuildGame,
     "Compiles the engine with Microsoft's headers; lld-link is its linker.", "23", L::Required, K::clang},
    {winget("winget install --id Kitware.CMake --exact --accept-package-agreements --accept-source-agreements"),
     "cmake", "CMake", kMin3_25, kBuildGame, "Generates the build files the engine compiles from.", "3.25",
     L::Required, K::cmake},
    {winget("winget install --id Ninja-build.Ninja --exact --accept-package-agreements --accept-source-agreements"),
     "ninja", "Ninja", {}, kBuildGame, "Runs one compiler per core over the generated build files.", std::nullopt,
     L::Required, K::ninja},
    {winget("winget install --id NASM.NASM --exact --accept-package-agreements --accept-source-agreements"), "nasm",
     "NASM", kMin2_14, kBuildGame,
     "Assembles the AV1 decoder's x86-64 code, which cutscene movies lean on. Without it the engine builds the "
     "decoder in C only: it still decodes, 1440p playback drops frames.",
     "2.14", L::Optional, K::nasm},
    {winget("winget install --id Git.Git --exact --accept-package-agreements --accept-source-agreements"), "git",
     "Git", {}, kBuildGame,
     "Needed only when the shader translator is built from source (the release carries no translator): its "
     "sources are cloned with git. The other pinned sources come as archives "
     "(tools\\textures\\scripts\\fetch_third_party.ps1).",
     std::nullopt, L::Optional, K::git},
    {winget("winget install --id Microsoft.PowerShell --exact --accept-package-agreements --accept-source-agreements"),
     "pwsh", "PowerShell 7", kMin7, kBuildGame,
     "Runs the engine's scripts. Without it the Windows PowerShell that ships with Windows runs them; none of them "
     "needs syntax only 7 understands.",
     "7", L::Optional, K::pwsh},
    {winget("winget install --id astral-sh.uv --exact --accept-package-agreements --accept-source-agreements"), "uv",
     "uv", {}, kBuildGame,
     "Not needed: without it the Python environment is made with Python and pip. Installing it only makes the first "
     "build faster.",
     std::nullopt, L::Optional, K::uv},
    {winget("winget install --id Microsoft.DotNet.SDK.10 --exact --accept-package-agreements "
            "--accept-source-agreements"),
     "dotnet-sdk", ".NET 10 SDK", kMin10, kBuildGame,
     "Builds the shader translator from source. Not needed when the release carries the translator, which has its "
     "own runtime.",
     "10", L::Conditional, K::dotnet_sdk},
    {std::nullopt, "dotnet-runtime", ".NET runtime", kMin10, kShaders,
     "Only runs a translator that was built here without being published as one executable. The bundled one carries "
     "its own runtime.",
     "10", L::Optional, K::dotnet_runtime},
    {std::nullopt, "translator", "Shader translator", {}, kShaders,
     "Turns the game's shaders into SPIR-V. The release zip carries it, published with its own .NET runtime.",
     std::nullopt, L::Required, K::translator},
    {winget("winget install --id Python.Python.3.12 --exact --accept-package-agreements --accept-source-agreements"),
     "python", "Python", kMin3_9, kDecode, "Runs the RUDE bridge that decodes the game's compressed main module.",
     "3.9", L::Required, K::python},
    {InstallHint{InstallHintKind::Pip, "py -m pip install rude"}, "rude", "rude (Python package)", {}, kDecode,
     "Decompresses RUDE segments. Installed into whichever Python the bridge uses.", std::nullopt, L::Required,
     K::rude},
    {InstallHint{InstallHintKind::Pip, "py -m pip install ziglang"}, "cc", "C compiler", {}, kRecompilation,
     "Compiles the C the launcher's own recompiler emits. zig through the ziglang wheel, zig on PATH, or LLVM's "
     "clang.",
     std::nullopt, L::Required, K::cc},
}};

}  // namespace

std::span<const Requirement> requirements() { return kRequirements; }

std::string_view stage_label(Stage stage) {
  switch (stage) {
    case Stage::Decode: return "Decode";
    case Stage::Recompilation: return "Recompilation";
    case Stage::BuildGame: return "Build the game";
    case Stage::Shaders: return "Shaders";
  }
  return "";
}

}  // namespace tarnwick

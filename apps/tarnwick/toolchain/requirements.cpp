/*
 * Holds the table of what the launcher's stages need: tools, minimum versions, reasons and ways to
 * install them. One constexpr function writes the rows, and it runs twice at compile time, once
 * with hints for Windows and once for other systems. At run time a caller only gets a view of the
 * table that fits this system, so nothing is allocated or changed. The two tables differ in their
 * install hints alone.
 */
#include "tarnwick/toolchain/requirements.h"

#include <array>

#include "tarnwick/toolchain/install_tools.h"

namespace tarnwick {

namespace {

// Version minimums, most significant part first: {3, 25} means 3.25. Each row also spells its
// minimum as display text, so the two must change together. kMin10 serves three rows, the Windows
// SDK, the .NET SDK and the .NET runtime, and raising it for one raises it for all three.
constexpr uint32_t kMin17[] = {17};
constexpr uint32_t kMin10[] = {10};
constexpr uint32_t kMin23[] = {23};
constexpr uint32_t kMin3_25[] = {3, 25};
constexpr uint32_t kMin2_14[] = {2, 14};
constexpr uint32_t kMin7[] = {7};
constexpr uint32_t kMin3_9[] = {3, 9};

// A row takes a list of stages, so even a single stage is wrapped in an array. These have static
// lifetime, which the tables built from them need.
constexpr Stage kDecode[] = {Stage::Decode};
constexpr Stage kRecompilation[] = {Stage::Recompilation};
constexpr Stage kBuildGame[] = {Stage::BuildGame};
constexpr Stage kShaders[] = {Stage::Shaders};

using K = RequirementKind;
using L = RequirementLevel;

// The rows' install hints: Windows' own, where the launcher installs the
// build tools, else this system's. There the game's build rows point at the
// Windows PC that builds it, and the rows this system runs name its commands.
struct Hints {
  bool windows;
  // Off Windows the given command is dropped and the Manual text takes its place, so a row can
  // pass its winget line without asking which system it is on.
  constexpr InstallHint winget(std::string_view text) const {
    if (windows) return {InstallHintKind::Winget, text};
    return {InstallHintKind::Manual,
            "Install it on the Windows PC that builds the game; this system does not build it."};
  }
  // Manual on both systems. Off Windows it borrows winget's refusal text, and the empty argument
  // does not matter because that branch never reads it.
  constexpr InstallHint sdk() const {
    if (!windows) return winget({});
    return {InstallHintKind::Manual,
            "Add Windows 11 SDK under Individual components in the Visual Studio Installer, or install the standalone "
            "SDK, then press Check again."};
  }
  // Decoding runs on this system even where the game is not built, so the other branch names a
  // real way to install Python here instead of pointing at a Windows PC.
  constexpr InstallHint python() const {
    if (windows)
      return winget(
          "winget install --id Python.Python.3.12 --exact --accept-package-agreements --accept-source-agreements");
    return {InstallHintKind::Manual,
            "Install Python 3 with the system's package manager (sudo apt install python3 python3-pip on Debian and "
            "Ubuntu), then press Check again."};
  }
  // The hint kind is the same on both systems; only the line differs, because the interpreter is
  // called as py on Windows and as python3 elsewhere.
  constexpr InstallHint pip(std::string_view windows_line, std::string_view here_line) const {
    return {InstallHintKind::Pip, windows ? windows_line : here_line};
  }
};

// Rows are filled by position: install hint, id, label, minimum version, stages, reason, minimum
// as text, level, kind. Swapping two neighbouring texts would still compile. A hint of nullopt
// means there is nothing to offer, and an empty minimum goes with a nullopt version text, as for
// Ninja. More rows than kRequirementCount do not compile, but fewer could leave blank rows at the
// end, so the count and the rows must change together.
constexpr std::array<Requirement, kRequirementCount> make_requirements(Hints h) {
  return {{
    {h.winget("winget install --id Microsoft.VisualStudio.2022.BuildTools --exact --override \"--add "
            "Microsoft.VisualStudio.Workload.VCTools --includeRecommended\" --accept-package-agreements "
            "--accept-source-agreements"),
     "vs", "Visual Studio C++ tools", kMin17, kBuildGame,
     "The MSVC standard library and libraries that clang-cl compiles against. Build Tools is enough; no IDE is "
     "needed.",
     "2022 (17) or newer", L::Required, K::vs},
    {h.sdk(),
     "sdk", "Windows 10/11 SDK", kMin10, kBuildGame,
     "The Windows headers and import libraries. Comes with the Visual Studio line above; an SDK on another drive "
     "is found through Visual Studio.",
     "10.0", L::Required, K::sdk},
    {h.winget("winget install --id LLVM.LLVM --exact --accept-package-agreements --accept-source-agreements"), "clang",
     "LLVM (clang-cl and lld-link)", kMin23, kBuildGame,
     "Compiles the engine with Microsoft's headers; lld-link is its linker.", "23", L::Required, K::clang},
    {h.winget("winget install --id Kitware.CMake --exact --accept-package-agreements --accept-source-agreements"),
     "cmake", "CMake", kMin3_25, kBuildGame, "Generates the build files the engine compiles from.", "3.25",
     L::Required, K::cmake},
    {h.winget("winget install --id Ninja-build.Ninja --exact --accept-package-agreements --accept-source-agreements"),
     "ninja", "Ninja", {}, kBuildGame, "Runs one compiler per core over the generated build files.", std::nullopt,
     L::Required, K::ninja},
    {h.winget("winget install --id NASM.NASM --exact --accept-package-agreements --accept-source-agreements"), "nasm",
     "NASM", kMin2_14, kBuildGame,
     "Assembles the AV1 decoder's x86-64 code, which cutscene movies lean on. Without it the engine builds the "
     "decoder in C only: it still decodes, 1440p playback drops frames.",
     "2.14", L::Optional, K::nasm},
    {h.winget("winget install --id Git.Git --exact --accept-package-agreements --accept-source-agreements"), "git",
     "Git", {}, kBuildGame,
     "Needed only when the shader translator is built from source (the release carries no translator): its "
     "sources are cloned with git. The other pinned sources come as archives "
     "(tools\\textures\\scripts\\fetch_third_party.ps1).",
     std::nullopt, L::Optional, K::git},
    {h.winget("winget install --id Microsoft.PowerShell --exact --accept-package-agreements --accept-source-agreements"),
     "pwsh", "PowerShell 7", kMin7, kBuildGame,
     "Runs the engine's scripts. Without it the Windows PowerShell that ships with Windows runs them; none of them "
     "needs syntax only 7 understands.",
     "7", L::Optional, K::pwsh},
    {h.winget("winget install --id astral-sh.uv --exact --accept-package-agreements --accept-source-agreements"), "uv",
     "uv", {}, kBuildGame,
     "Not needed: without it the Python environment is made with Python and pip. Installing it only makes the first "
     "build faster.",
     std::nullopt, L::Optional, K::uv},
    {h.winget("winget install --id Microsoft.DotNet.SDK.10 --exact --accept-package-agreements "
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
    {h.python(),
     "python", "Python", kMin3_9, kDecode, "Runs the RUDE bridge that decodes the game's compressed main module.",
     "3.9", L::Required, K::python},
    {h.pip("py -m pip install rude", "python3 -m pip install rude"), "rude", "rude (Python package)", {}, kDecode,
     "Decompresses RUDE segments. Installed into whichever Python the bridge uses.", std::nullopt, L::Required,
     K::rude},
    {h.pip("py -m pip install ziglang", "python3 -m pip install ziglang"), "cc", "C compiler", {}, kRecompilation,
     "Compiles the C the launcher's own recompiler emits. zig through the ziglang wheel, zig on PATH, or LLVM's "
     "clang.",
     std::nullopt, L::Required, K::cc},
  }};
}

// Both tables are built on every platform, so a mistake in either one's hints shows up in any
// build. Their static lifetime keeps the spans handed out below valid for the whole run.
constexpr auto kWindowsRequirements = make_requirements({.windows = true});
constexpr auto kHereRequirements = make_requirements({.windows = false});

}  // namespace

// The choice follows installs_build_tools() at each call, not a platform macro here. Callers get a
// view and own nothing.
std::span<const Requirement> requirements() {
  return installs_build_tools() ? std::span<const Requirement>(kWindowsRequirements) : kHereRequirements;
}

// There is no default case, so a compiler that warns about unhandled enumerators can point here
// when a stage is added. The labels are literals, so the returned view does not expire.
std::string_view stage_label(Stage stage) {
  switch (stage) {
    case Stage::Decode: return "Decode";
    case Stage::Recompilation: return "Recompilation";
    case Stage::BuildGame: return "Build the game";
    case Stage::Shaders: return "Shaders";
  }
  // Reached only by a value outside the four cases, which gets an empty label.
  return "";
}

}  // namespace tarnwick

#pragma once
// The engine folder (engine/ravk-recomp with its game-build scripts) and the
// fixed paths of the built game and of the run folder.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/error.h"
#include "tarnwick/settings/page.h"

namespace tarnwick {

// QV_ENGINE, then the folder named in {data}/engine.txt, then engine/ravk-recomp
// beside the executable or any of its ancestors; a candidate counts when it
// holds game-build, and one with a built game wins. The choice is remembered
// in engine.txt. The working folder is no candidate: whoever can write above
// it could plant an engine with a built ravk.exe there, and Play would run it.
std::optional<std::filesystem::path> locate_engine();

// Why locate_engine found nothing, naming the folder QV_ENGINE or engine.txt
// sent it to when either did: the plain "beside the launcher" text would send
// a player who set one back to where they already looked.
inline constexpr std::string_view kNoEngineBeside =
    "the engine folder engine/ravk-recomp is missing beside the launcher; unpack the repository whole, or set "
    "QV_ENGINE to its path";
std::string missing_engine_text();

// What the launcher reads or runs inside the engine folder, as its texts name
// it (Windows separators; engine_path gives the native form).
struct EngineFolderPath {
  std::string_view windows_form;
  bool folder;
};
inline constexpr EngineFolderPath kEngineFolderPaths[] = {
    {"game-build", true},  // marks an engine folder
    {"recomp\\requirements.txt", false},
    {"tools\\nso\\prepare_exefs.py", false},
    {"recomp\\scripts\\build_game.cmd", false},
    {"recomp\\cmake\\clang-cl.cmake", false},
    {"tools\\textures\\scripts\\fetch_third_party.ps1", false},
    {"game-build\\scripts\\build_ravk.ps1", false},
    {"runtime\\third_party\\lumbrel\\lumbrel.dll", false},
    {"tools\\shaders\\scripts\\setup_ryujinx.ps1", false},
    {"tools\\shaders\\harness\\SpirvHarness.csproj", false},
    {"tools\\shaders\\ampere\\extract_corpus.py", false},
    {"tools\\shaders\\prebuilt\\win-x64\\spirv_harness.exe", false},
};
// `engine` joined with a path of the form above (tools\.venv).
std::filesystem::path engine_path(const std::filesystem::path& engine, std::string_view windows_form);
std::filesystem::path engine_tools_bin(const std::filesystem::path& engine);  // tools\bin
std::filesystem::path engine_venv_dir(const std::filesystem::path& engine);   // tools\.venv

std::filesystem::path built_game_exe_path(const std::filesystem::path& engine);
std::optional<std::filesystem::path> play_dir();           // {data}/play
std::optional<std::filesystem::path> controls_ini_path();  // {data}/play/controls.ini
std::optional<std::filesystem::path> game_log_path();      // {data}/play/ravk.log

// A path as messages show it: the platform's separators, text that is not
// valid shown with replacement characters.
std::string path_display(const std::filesystem::path& path);
// A path as ini values hold it: path_display with forward slashes only.
std::string slash_path_text(const std::filesystem::path& path);

// The engine is found, its built game is a file, and {data}/play/ravk.ini is a file.
bool game_is_built();

// The first folder at or below `root` (at most `depth` levels down, names in byte
// order, links never entered) that holds every file of `names`.
std::optional<std::filesystem::path> find_folder_with_files(const std::filesystem::path& root,
                                                            const std::vector<std::string>& names, unsigned depth);

// --- the engine folder the user chose

// Records the chosen folder, or its engine\ravk-recomp, when it holds a
// game-build folder, as the whole of {data}/engine.txt; the engine folder recorded.
// Nothing is written when neither holds an engine.
qv::Result<std::filesystem::path> set_engine_folder(const std::filesystem::path& chosen);

// --- where the shader translator and its work live in an engine folder

// <engine>/tools/shaders/prebuilt/win-x64/spirv_harness.exe when it is a file.
std::optional<std::filesystem::path> prebuilt_translator_path(const std::filesystem::path& engine);
// <engine>/tools/shaders/build/bin/Release/net10.0/spirv_harness.dll
std::filesystem::path built_translator_path(const std::filesystem::path& engine);
std::filesystem::path translator_checkout_dir(const std::filesystem::path& engine);  // work/refs/marrowfen
std::filesystem::path translator_partial_dir(const std::filesystem::path& engine);   // work/refs/marrowfen.partial
std::filesystem::path shader_corpus_dir(const std::filesystem::path& engine);        // work/shaders/corpus
std::filesystem::path shader_spirv_dir(const std::filesystem::path& engine);         // work/shaders/spirv

// --- a build found in another copy of the launcher, offered on the Overview

struct FoundBuild {
  std::filesystem::path engine;  // to adopt
  std::string location;          // where the build is, as the card names it
  std::optional<std::chrono::system_clock::time_point> built_at;
};

// "just now", "{} min ago", "{} h ago", "{} days ago"; empty when absent or later than `now`.
std::string age_text(std::optional<std::chrono::system_clock::time_point> when,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The card's body text.
std::string existing_build_text(const FoundBuild& build,
                                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

struct FoundBuildAnswer {
  bool use = false;      // "Use this build"
  bool not_now = false;  // "Not now"
};
struct Notice {
  std::string text;
  Tone tone = Tone::Plain;
};
// Acts on the card's answer: adopting records the engine folder (the card
// stays when that fails), declining remembers the folder once in `dismissed`.
std::optional<Notice> answer_found_build(std::optional<FoundBuild>& found, FoundBuildAnswer answer,
                                         std::vector<std::string>& dismissed);

}  // namespace tarnwick

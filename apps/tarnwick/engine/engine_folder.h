#pragma once
// The engine folder (engine/ravk-recomp with its game-build scripts) and the
// fixed paths of the built game and of the run folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// QV_ENGINE, then the folder named in {data}/engine.txt, then engine/ravk-recomp
// beside the executable or any of its ancestors; a candidate counts when it
// holds game-build, and one with a built game wins. The choice is remembered
// in engine.txt. The working folder is no candidate: whoever can write above
// it could plant an engine with a built ravk.exe there, and Play would run it.
std::optional<std::filesystem::path> locate_engine();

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

}  // namespace tarnwick

#pragma once
// The engine folder (engine/ravk-recomp with its game-build scripts) and the
// fixed paths of the built game and of the run folder.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

// QV_ENGINE, then the folder named in {data}/engine.txt, then engine/ravk-recomp
// beside the executable or any of its ancestors, then beside the working folder
// or its ancestors; a candidate counts when it holds game-build, and one with a
// built game wins. The choice is remembered in engine.txt.
std::optional<std::filesystem::path> locate_engine();

std::filesystem::path built_game_exe_path(const std::filesystem::path& engine);
std::optional<std::filesystem::path> play_dir();           // {data}/play
std::optional<std::filesystem::path> controls_ini_path();  // {data}/play/controls.ini
std::optional<std::filesystem::path> game_log_path();      // {data}/play/ravk.log

// The engine is found, its built game is a file, and {data}/play/ravk.ini is a file.
bool game_is_built();

// The first folder at or below `root` (at most `depth` levels down, names in byte
// order, links never entered) that holds every file of `names`.
std::optional<std::filesystem::path> find_folder_with_files(const std::filesystem::path& root,
                                                            const std::vector<std::string>& names, unsigned depth);

}  // namespace tarnwick

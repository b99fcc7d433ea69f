#pragma once
// A stand-in engine folder: every path the launcher reads or runs inside the
// engine (kEngineFolderPaths), its scripts doing nothing and succeeding, and
// optionally a built game.

#include <filesystem>
#include <string_view>

#include "qv-platform/program_names.h"
#include "tarnwick/data/engine_folder.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::test {

struct EngineStandInOptions {
  bool built = false;  // game-build\ravk\build\release\ravk.exe
  bool reshade = false;  // reshade\Presets and reshade\Shaders as the engine ships them
  bool stand_in_game = false;  // ... as tests/support/stand_in_game.c, which runs and records
};

// The shipped ReShade files: (folder below reshade\, name, content).
struct ShippedReshadeFile {
  std::string_view folder, name, content;
};
inline constexpr ShippedReshadeFile kShippedReshadeFiles[] = {
    {"Presets", "Vivid.ini", "Techniques=Vibrance@Vivid.fx\r\n"},
    {"Presets", "Bright.ini", "Techniques=Levels@Vivid.fx\r\n"},
    {"Presets", "RetroCRT.ini", "Techniques=CRT@CRT.fx\r\n"},
    {"Presets", "GameBoy.ini", "Techniques=Palette@CRT.fx\r\n"},
    {"Shaders", "Vivid.fx", "#include \"ReShade.fxh\"\ntechnique Vibrance {}\ntechnique Levels {}\n"},
    {"Shaders", "CRT.fx", "#include \"ReShade.fxh\"\ntechnique CRT {}\ntechnique Palette {}\n"},
    {"Shaders", "ReShade.fxh", "// common definitions\n"},
};

#ifdef QV_BINARY_DIR
inline std::filesystem::path stand_in_game_program() {
  return std::filesystem::path(QV_BINARY_DIR) / "tests" / "support" /
         qv::platform::program_file_name("stand_in_game");
}
#endif

// What a stand-in file holds: scripts end at once with success, whatever
// runs them (sh stands in for cmd and PowerShell here; Python runs its own).
inline std::string_view stand_in_content(std::string_view windows_form) {
  if (windows_form.ends_with(".py")) return "import sys\nsys.exit(0)\n";
  if (windows_form.ends_with(".cmd") || windows_form.ends_with(".ps1")) return "exit 0\n";
  if (windows_form.ends_with(".txt")) return "";  // no packages to install
  return "stand-in";
}

inline std::filesystem::path make_stand_in_engine(const std::filesystem::path& engine,
                                                  EngineStandInOptions options = {}) {
  for (const auto& p : kEngineFolderPaths) {
    const auto path = engine_path(engine, p.windows_form);
    if (p.folder)
      std::filesystem::create_directories(path);
    else
      qv::test::write_file(path, stand_in_content(p.windows_form));
  }
  if (options.built) qv::test::write_file(built_game_exe_path(engine), "stand-in game");
  if (options.reshade)
    for (const auto& f : kShippedReshadeFiles) qv::test::write_file(engine / "reshade" / f.folder / f.name, f.content);
#ifdef QV_BINARY_DIR
  if (options.stand_in_game) {
    const auto exe = built_game_exe_path(engine);
    std::filesystem::create_directories(exe.parent_path());
    std::filesystem::copy_file(stand_in_game_program(), exe, std::filesystem::copy_options::overwrite_existing);
  }
#endif
  return engine;
}

}  // namespace tarnwick::test

/*
 * Gives upscaler tests one object that lays out launcher, engine and home below a temporary root
 * and points QV_ENGINE and HOME there. Placeholders such as {play} are turned into real paths by
 * at(), which files() uses to write DLLs and the tests use to spell expected results, so both
 * sides agree on every system.
 */
#pragma once
// Where upscaler DLLs are looked for, made real in a temporary folder: a
// launcher with a data folder, an engine with a built game, and a home.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tarnwick/data/engine_folder.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/env_vars.h"
#include "tests/support/launcher_env.h"

namespace tarnwick::test {

namespace fs = std::filesystem;

// Tests build incomplete sets by index, so the order of the names in these lists matters.
inline const std::vector<std::string> kStreamline = {"sl.interposer.dll", "sl.common.dll", "sl.dlss.dll",
                                                     "nvngx_dlss.dll"};
inline const std::vector<std::string> kExtras = {"sl.dlss_g.dll", "sl.reflex.dll", "sl.pcl.dll", "nvngx_dlssg.dll",
                                                 "NvLowLatencyVk.dll"};
inline const std::vector<std::string> kFsr = {"amd_fidelityfx_loader_vk.dll", "amd_fidelityfx_upscaler_vk.dll"};

struct Places : LauncherEnv {
  qv::test::EnvVars vars;
  Places() {
    tarnwick::test::make_stand_in_engine(engine(), {.built = true});
    vars.set("QV_ENGINE", engine().string());
    vars.set("HOME", home().string());
    // Cleared so that a profile folder set outside the test is not searched.
    vars.set("USERPROFILE", std::nullopt);
  }
  fs::path engine() const { return root() / "engine"; }
  fs::path game() const { return built_game_exe_path(engine()).parent_path(); }
  fs::path play() const { return per_user() / "play"; }
  fs::path dest() const { return play() / "upscalers"; }
  fs::path home() const { return root() / "home"; }
  fs::path downloads() const { return home() / "Downloads"; }
  // "{play}/upscalers/fsr" and the like, with the places filled in.
  fs::path at(std::string_view where) const {
    const std::pair<std::string_view, fs::path> places[] = {{"{play}", play()},         {"{engine}", engine()},
                                                           {"{game}", game()},         {"{launcher}", launcher()},
                                                           {"{downloads}", downloads()}, {"{home}", home()}};
    for (const auto& [name, path] : places)
      if (where.starts_with(name)) {
        std::string_view rest = where.substr(name.size());
        // A right-hand side that starts with a slash would replace the base path instead of
        // extending it.
        if (rest.starts_with('/')) rest.remove_prefix(1);
        // A bare placeholder returns its path untouched, since joining an empty path would add a
        // trailing separator.
        return rest.empty() ? path : (path / fs::path(std::string(rest))).make_preferred();
      }
    return fs::path(std::string(where));
  }
  // Each file holds its own name after the content word, so a copy under the wrong name can be
  // told by its text.
  void files(std::string_view folder, const std::vector<std::string>& names, std::string_view content = "dll") const {
    for (const auto& n : names) qv::test::write_file(at(folder) / n, fmt::format("{} {}", content, n));
  }
};

}  // namespace tarnwick::test

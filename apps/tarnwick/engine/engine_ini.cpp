/*
 * Produces the run folder's ravk.ini and then records the patch state. run_ini_step settles the
 * folders, creates mods, refuses paths with line breaks, fills the template and replaces the file
 * in one go. write_ravk_ini_step wraps it for the build: it feeds in the build state, stores the
 * returned run folder there, and records the patches only once the settings file stands.
 */
#include "tarnwick/engine/engine_ini.h"

#include "tarnwick/mods/patch_state.h"

#include <system_error>

#include <fmt/format.h>

#include "qv-core/files.h"
#include "qv-core/version.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/engine/build.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/gamedata/unpack.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {


// Both caches lie under the engine folder, so emptying the play folder does not lose them.
fs::path spirv_cache(const fs::path& engine) { return engine_path(engine, "work\\shaders\\spirv"); }
fs::path bc7_cache(const fs::path& engine) { return engine_path(engine, "work\\bc7_cache"); }

}  // namespace

// The placeholders are filled by position and nearly all take the same kind of text, so a swapped
// argument would compile unnoticed. Template and argument list must change together.
std::string engine_ini_text(const fs::path& engine, const EngineIniPaths& paths) {
  // The overlay brings its own line feed and vanishes entirely when unset, leaving one blank line
  // before save_dir either way. An unset aoc_dir differs: its key stays, with an empty value.
  const std::string overlay = paths.romfs_overlay
                                  ? fmt::format("romfs_overlay = {}\n", slash_path_text(*paths.romfs_overlay))
                                  : std::string();
  return fmt::format(
      "; Written by Tarnwick. Every key is described in engine/ravk-recomp/runtime/docs/CONFIG.md.\n"
      "[log]\n"
      "path = ravk.log\n"
      "[fs]\n"
      "exefs = {}\n"
      "romfs = {}\n"
      "{}"
      "\n"
      "save_dir = {}\n"
      "mods = {}\n"
      "[aoc]\n"
      "dir = {}\n"
      "[nvn]\n"
      "shader_cache = {}\n"
      "bc7_cache = {}\n"
      "[upscale]\n"
      "mode = off\n"
      "[dlss]\n"
      "upscaler = auto\n"
      "[diag]\n"
      "watchdog_seconds = 30\n"
      "[ravk]\n"
      "fps60 = 1\n"
      "[engine]\n"
      "built_by = {}\n"
      "packed_nup = 1\n",
      slash_path_text(paths.exefs), slash_path_text(paths.romfs), overlay, slash_path_text(paths.save_dir),
      slash_path_text(paths.mods), paths.aoc_dir ? slash_path_text(*paths.aoc_dir) : std::string(),
      slash_path_text(spirv_cache(engine)), slash_path_text(bc7_cache(engine)), qv::kVersion);
}

std::string writing_ini_error(std::string_view system_error) {
  return fmt::format("writing ravk.ini: {}", system_error);
}

// Optional paths that are unset become null and are skipped. The engine is tested last; as
// run_ini_step builds exefs from it, a break in the engine's path is reported there as the longer
// exefs path.
std::optional<fs::path> ini_path_with_line_break(const fs::path& engine, const EngineIniPaths& paths) {
  const fs::path* all[] = {&paths.exefs,
                           &paths.romfs,
                           paths.romfs_overlay ? &*paths.romfs_overlay : nullptr,
                           &paths.save_dir,
                           &paths.mods,
                           paths.aoc_dir ? &*paths.aoc_dir : nullptr};
  for (const fs::path* p : all)
    if (p && shown(*p).find_first_of("\r\n") != std::string::npos) return *p;
  // The engine's own paths are written too.
  if (shown(engine).find_first_of("\r\n") != std::string::npos) return engine;
  return std::nullopt;
}

qv::Result<fs::path> run_ini_step(const TaskCtx& ctx, const fs::path& engine, const IniStepInputs& inputs) {
  start_task_step(*ctx.state, kIniStep);
  const auto play = play_dir();
  const auto save = save_root();
  if (!play || !save) return qv::fail("APPDATA is not set");
  const fs::path mods = *play / "mods";
  std::error_code ec;
  // This also creates the play folder above mods, which the write of ravk.ini below relies on.
  // Folders that already exist are no error.
  fs::create_directories(mods, ec);
  if (ec) return qv::fail("{}", creating_error(mods, ec.message()));

  // Filled by position: the overlay comes third and the add-on folder last, while IniStepInputs
  // holds them the other way round. Both are optional paths, so the compiler would not catch a
  // mix-up.
  const EngineIniPaths paths{engine_path(engine, "game\\dump\\exefs"), inputs.game_data, inputs.romfs_overlay,
                             *save, mods, inputs.aoc_dir};
  // A line break in a value would begin keys of its own in the file.
  if (const auto broken = ini_path_with_line_break(engine, paths))
    return qv::fail("{}", writing_ini_error(fmt::format("the path {} holds a line break", shown(*broken))));
  const fs::path ini = *play / "ravk.ini";
  // The whole file is replaced, including keys merged in at an earlier Play. write_engine_ini adds
  // its own again, because a key missing from the file is always written.
  if (auto w = qv::write_file_atomic(ini, engine_ini_text(engine, paths)); !w)
    return qv::fail("{}", writing_ini_error(w.error().message()));
  set_task_step(*ctx.state, *ctx.log, kIniStep, StepState::Done, shown(ini));
  return *play;
}

// Only a failure of run_ini_step fails the step. If recording the patch state fails, that becomes
// a note and the step still succeeds.
StepResult write_ravk_ini_step(const TaskCtx& ctx, BuildState& state) {
  auto run = run_ini_step(ctx, state.engine, {state.game_data, state.add_on, state.romfs_overlay});
  if (!run) return std::unexpected(run.error().text());
  state.run_folder = std::move(*run);
  // After the settings file, so a build whose state is not recorded still
  // leaves a whole run folder; Play then asks for a rebuild.
  if (state.patches && state.patch_result)
    if (auto recorded = record_patch_state(*state.patches, *state.patch_result); !recorded)
      task_note(*ctx.state, *ctx.log,
                fmt::format("the patch state could not be recorded: {}; Play will ask for a rebuild",
                            recorded.error().text()));
  return {};
}

}  // namespace tarnwick

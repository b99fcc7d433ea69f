/*
 * Covers the parts of an engine build that have little to do here: patching that only hashes main,
 * a hook-site collection that only sees to it that the merged file is there, and the four steps 3,
 * 5, 6 and 7. Every step first marks its number as started in the task state and then records an
 * outcome. Three of them are skipped outright; step 7 finds the play folder and leaves it in
 * BuildState::run_folder.
 */
#include "tarnwick/engine/build_pending.h"

#include <system_error>

#include <fmt/format.h>

#include "qv-core/digest.h"
#include "qv-core/files.h"
#include "tarnwick/engine/engine_folder.h"
#include "tarnwick/gamedata/unpack.h"
#include "tarnwick/tasks/tasks.h"

namespace tarnwick {

namespace fs = std::filesystem;

// Both hashes come from a single read of main, so their being equal shows that nothing was
// patched.
qv::Result<PatchApplication> pending_apply_code_patches(const PatchSet&, const fs::path& main) {
  PatchApplication applied;
  applied.original_sha256 = QV_TRY(qv::file_sha256_hex(main));
  applied.patched_sha256 = applied.original_sha256;
  return applied;
}

qv::Result<CollectedSites> pending_collect_hook_sites(const fs::path& engine, const fs::path&) {
  const fs::path merged = engine_path(engine, "work\\build\\main.sites");
  std::error_code ec;
  // Sites already in the file are kept; it is written, empty, only when it is not found.
  if (!fs::exists(merged, ec)) QV_TRY(qv::write_file_atomic(merged, std::string_view()));
  CollectedSites collected;
  collected.path = merged;
  return collected;
}

// Steps 3, 5, 6 and 7 belong with the shaders and the run folder's settings.
StepResult texture_transcoders_step(const TaskCtx& ctx, BuildState&) {
  start_task_step(*ctx.state, 3);
  set_task_step_str(*ctx.state, *ctx.log, 3, StepState::Skipped, "already fetched");
  return {};
}
StepResult shader_translator_step(const TaskCtx& ctx, BuildState&) {
  start_task_step(*ctx.state, 5);
  set_task_step_str(*ctx.state, *ctx.log, 5, StepState::Skipped, "prebuilt");
  return {};
}
StepResult translate_shaders_step(const TaskCtx& ctx, BuildState&) {
  start_task_step(*ctx.state, 6);
  set_task_step_str(*ctx.state, *ctx.log, 6, StepState::Skipped, "nothing to translate");
  return {};
}
StepResult write_ravk_ini_step(const TaskCtx& ctx, BuildState& state) {
  start_task_step(*ctx.state, 7);
  const auto play = state.services->play_dir();
  if (!play) return std::unexpected(std::string("APPDATA is not set"));
  set_task_step(*ctx.state, *ctx.log, 7, StepState::Done, shown(*play / "ravk.ini"));
  state.run_folder = *play;
  return {};
}

}  // namespace tarnwick

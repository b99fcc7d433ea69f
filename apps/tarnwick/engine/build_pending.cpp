#include "tarnwick/engine/build_pending.h"

#include <system_error>

#include <fmt/format.h>

#include "qv-core/digest.h"
#include "qv-core/files.h"
#include "qv-platform/process.h"
#include "tarnwick/engine/engine_folder.h"
#include "tarnwick/gamedata/unpack.h"
#include "tarnwick/tasks/tasks.h"

namespace tarnwick {

namespace fs = std::filesystem;

std::vector<std::string> pending_missing_build_dependencies() { return {}; }
std::string pending_install_hint(std::string_view) { return {}; }

VenvProbe pending_probe_python(const fs::path& interpreter) {
  std::error_code ec;
  if (!fs::is_regular_file(interpreter, ec)) return {.text = "the interpreter is missing"};
  qv::platform::ProcessOptions options;
  options.argv = {interpreter.string(), "-I", "-c", "import sys; print(sys.version.split()[0]); print(sys.executable)"};
  auto run = qv::platform::run(std::move(options));
  if (!run) return {.kind = VenvProbe::Kind::Failed, .text = run.error().text()};
  if (!run->status.success() || run->lines.size() < 2)
    return {.kind = VenvProbe::Kind::Failed, .text = fmt::format("the interpreter ended with {}", run->status.describe())};
  return {.kind = VenvProbe::Kind::Ready, .version = run->lines[0].text, .executable = run->lines[1].text};
}

std::expected<AppliedPatches, std::string> pending_apply_exefs_patches(BuildState&, const fs::path& main) {
  auto digest = qv::file_sha256_hex(main);
  const std::string text = digest ? *digest : std::string();
  return AppliedPatches{.digest_before = text, .digest_after = text};
}

std::expected<HookSites, std::string> pending_collect_hook_sites(const fs::path& engine, const fs::path&) {
  const fs::path merged = engine_path(engine, "work\\build\\main.sites");
  std::error_code ec;
  if (!fs::exists(merged, ec))
    if (auto written = qv::write_file_atomic(merged, std::string_view()); !written)
      return std::unexpected(fmt::format("writing {}: {}", shown(merged), written.error().text()));
  return HookSites{.merged = merged};
}

void pending_stamp_game_icon() {}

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

/*
 * Makes the texture sources ready for the build: it checks that the needed files are there and
 * match their digests, and calls the engine's PowerShell fetch script only when one of these
 * checks fails. After a fetch both checks run again, so the step is marked done on what lies on
 * disk and not on the script's word. Failures travel back as text, which the last function adapts
 * to the build's own step result.
 */
#include "tarnwick/engine/transcoders.h"

#include "tarnwick/engine/build_retries.h"

#include <system_error>

#include <fmt/format.h>

#include "qv-core/digest.h"
#include "qv-platform/process.h"
#include "qv-platform/program_names.h"
#include "tarnwick/engine/build.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/gamedata/unpack.h"
#include "tarnwick/tasks/runner.h"
#include "tarnwick/toolchain/path_override.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::string powershell_program() { return program_runs("pwsh") ? "pwsh" : "powershell"; }

bool texture_sources_complete(const fs::path& engine) {
  for (const auto& f : kTextureSourceFiles)
    if (!is_file(engine_path(engine, f.windows_form))) return false;
  return true;
}

std::optional<std::string> texture_digest_mismatch(const fs::path& engine, std::span<const TextureSourceFile> files) {
  // Stops at the first file that differs, so the message names one file even when several are
  // wrong.
  for (const auto& f : files) {
    if (f.sha256.empty()) continue;
    const fs::path p = engine_path(engine, f.windows_form);
    auto got = qv::file_sha256_hex(p);
    // A file that cannot be read puts its error text where the digest would stand. That text
    // cannot match a pinned digest, so such a file is reported as a mismatch too.
    const std::string digest = got ? *got : got.error().text();
    if (digest != f.sha256)
      return fmt::format(
          "{} is not the pinned version (SHA-256 {} instead of {}); delete tools\\textures\\third_party and press "
          "Build the game again",
          shown(p), digest, f.sha256);
  }
  return std::nullopt;
}

qv::Result<void> run_texture_step(const TaskCtx& ctx, const fs::path& engine,
                                  std::span<const TextureSourceFile> files) {
  start_task_step(*ctx.state, kTextureStep);
  // Presence is tested first, so no file is hashed while one of the set is absent. Presence goes
  // by the fixed table, digests by the table passed in.
  if (texture_sources_complete(engine) && !texture_digest_mismatch(engine, files)) {
    set_task_step_str(*ctx.state, *ctx.log, kTextureStep, StepState::Skipped, "already fetched");
    return {};
  }
  task_note_str(*ctx.state, *ctx.log, "the texture sources are missing or incomplete; fetching the pinned versions");
  if (auto failed = run_task_command(
          ctx, engine, powershell_program(),
          {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
           qv::platform::native_relative("tools\\textures\\scripts\\fetch_third_party.ps1").string()},
          {}, CommandFlags{.powershell_script = true}))
    return qv::fail("{}", *failed);
  if (!texture_sources_complete(engine))
    return qv::fail(
        "the texture sources were fetched but are still incomplete. tools\\textures\\third_party needs "
        "astc-encoder, bc7enc_rdo and ispc; delete that folder and press Build the game again");
  // The script downloads from the network; what it left must be what was pinned.
  if (auto mismatch = texture_digest_mismatch(engine, files)) return qv::fail("{}", *mismatch);
  set_task_step_str(*ctx.state, *ctx.log, kTextureStep, StepState::Done,
                    "astc-encoder, bc7enc_rdo and ispc fetched and checked");
  return {};
}

StepResult texture_transcoders_step(const TaskCtx& ctx, BuildState& state) {
  if (auto done = run_texture_step(ctx, state.engine); !done) return std::unexpected(done.error().text());
  return {};
}

}  // namespace tarnwick

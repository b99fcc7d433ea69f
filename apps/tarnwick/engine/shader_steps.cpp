/*
 * Runs two build steps: one finds or builds the shader translator, the other gets the game's
 * shaders translated to SPIR-V. The second prepares the packed-file overlay, has the archives
 * copied to a folder, extracts a corpus from that folder and runs the translator until nothing is
 * missing or an attempt gains nothing. BuildState links them: the first step stores the translator
 * it found, which the second reads, so the first has to run before it. Finished work is recognised
 * on disk, by the translator file, the stamps and the tally, so a repeated build skips what is
 * done.
 */
#include "tarnwick/engine/shader_steps.h"

#include <system_error>

#include <fmt/format.h>

#include "qv-core/bytes.h"
#include "qv-core/files.h"
#include "qv-core/format.h"
#include "qv-core/utf8.h"
#include "qv-platform/program_names.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/data/file_tree.h"
#include "tarnwick/data/tree_copy.h"
#include "tarnwick/engine/build.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/engine/romfs_overlay.h"
#include "tarnwick/engine/shader_archives.h"
#include "tarnwick/engine/transcoders.h"
#include "tarnwick/gamedata/unpack.h"
#include "tarnwick/tasks/runner.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kStampLimit = 64 * 1024;
constexpr std::string_view kDotnetInstall =
    "winget install --id Microsoft.DotNet.SDK.10 --exact --accept-package-agreements --accept-source-agreements";

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string relative_arg(std::string_view windows_form) { return qv::platform::native_relative(windows_form).string(); }

void note(const TaskCtx& ctx, std::string text) { task_note(*ctx.state, *ctx.log, std::move(text)); }

// run_task_command gives a text when it fails and nothing when it succeeds; this turns that into a
// result QV_TRY can pass on.
qv::Result<void> as_result(std::optional<std::string> failure) {
  if (failure) return qv::fail("{}", *failure);
  return {};
}

// The corpus was extracted from `folder` and its list is there.
bool corpus_current(const fs::path& corpus, const fs::path& folder) {
  if (!is_file(corpus / "unique.tsv")) return false;
  auto stamp = qv::read_small_text_file(corpus / ".romfs", kStampLimit);
  // The stamp must equal the same shown form of the folder that run_shader_step writes after an
  // extraction.
  return stamp && qv::trim_whitespace(*stamp) == shown(folder);
}

std::string first_ids(const std::vector<std::string>& ids) {
  std::string out;
  // Five ids at most, so a failure with hundreds of missing shaders still gives a readable
  // message.
  for (size_t i = 0; i < ids.size() && i < 5; ++i) {
    if (i) out += ", ";
    out += ids[i];
  }
  return out;
}

}  // namespace

std::optional<fs::path> translator_staging_dir() {
  auto work = work_dir();
  if (!work) return std::nullopt;
  return *work / "shaders-src";
}

// True for an apostrophe or a non-ASCII byte; a space does not count. The cast matters where char
// is signed: a UTF-8 byte such as 0xC3 would be negative there and fail the comparison.
bool needs_translator_staging(const fs::path& engine) {
  for (const char c : shown(engine))
    if (c == '\'' || static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// Puts advice in front of two known failures and keeps the original text in brackets; other text
// comes back unchanged.
std::string classify_dotnet_build_error(std::string_view text) {
  const std::string lower = qv::ascii_lowercase(text);
  if (lower.contains("sdk-not-found") || text.contains("0x8000809b") || lower.contains("sdk not found"))
    return fmt::format(
        "the shader translator is a .NET 10 program and this PC has the .NET runtime but no 10.x SDK. Install it "
        "with `{}`, then press Build the game again. ({})",
        kDotnetInstall, text);
  // MSB3021 is MSBuild's general code for a failed copy, so the item name is needed as well to
  // tell this case from a full disk or a locked file.
  if (lower.contains("msb3021") && lower.contains("debugsymbolsintermediatepath"))
    return fmt::format(
        "the shader translator could not be built: MSBuild received one of its own item transforms as a file "
        "name, which happens when the folder path has an apostrophe in it. Move the unzipped folder to a path "
        "without one and press Build the game again. ({})",
        text);
  return std::string(text);
}

std::string translator_blocks_note(const TranslationTally& tally) {
  // Empty when nothing failed, so callers can append the note without a test of their own.
  if (tally.failed == 0) return {};
  return fmt::format("; {} blocks are beyond the translator (listed in results.tsv)", tally.failed);
}

// Gives a path when the prebuilt translator is to be used, and none when the one at
// built_translator_path is, whether it was there already or has just been built.
qv::Result<std::optional<fs::path>> run_translator_step(const TaskCtx& ctx, const fs::path& engine) {
  start_task_step(*ctx.state, kTranslatorStep);
  if (auto prebuilt = prebuilt_translator_path(engine)) {
    set_task_step(*ctx.state, *ctx.log, kTranslatorStep, StepState::Skipped,
                  fmt::format("using the one in the zip: {}", shown(*prebuilt)));
    return prebuilt;
  }
  const fs::path built = built_translator_path(engine);
  // Checked before the note, the staging and the downloads, so a translator built once costs later
  // builds nothing.
  if (is_file(built)) {
    set_task_step_str(*ctx.state, *ctx.log, kTranslatorStep, StepState::Skipped, "already built");
    return std::nullopt;
  }
  note(ctx, fmt::format("this engine folder has no translator at {}; building one from source, which needs the .NET "
                        "10 SDK. A release zip carries that file already, so an engine folder without it is from "
                        "another release: unzip the current release into a folder of its own rather than mixing "
                        "the two.",
                        shown(engine_path(engine, "tools\\shaders\\prebuilt\\win-x64\\spirv_harness.exe"))));

  const fs::path sources = engine_path(engine, "tools\\shaders");
  fs::path source = sources;
  std::optional<fs::path> staging;
  if (needs_translator_staging(engine)) {
    staging = translator_staging_dir();
    if (!staging) return qv::fail("{}", kTranslatorWorkDirError);
    (void)qv::remove_tree(*staging);
    // The staging folder was emptied just above, so files left from an earlier build cannot mix
    // with these sources.
    const uint64_t copied = QV_TRY(copy_dir_tree(sources, *staging));
    note(ctx, fmt::format("this folder's path cannot be handed to MSBuild (an apostrophe or non-ASCII character in "
                          "it), so the shader translator is built from {} instead ({} files) and its output is "
                          "copied back",
                          shown(*staging), copied));
    source = *staging;
  }

  QV_TRY(fetch_translator_sources(ctx, engine));
  // The script is taken from the staged copy when there is one, while the checkout folder is
  // derived from the engine folder in both cases.
  QV_TRY(as_result(run_task_command(ctx, engine, powershell_program(),
                                    {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                                     shown(engine_path(source, "scripts\\setup_ryujinx.ps1")), "-Marrowfen",
                                     shown(translator_checkout_dir(engine))},
                                    {}, CommandFlags{.powershell_script = true})));
  // This failure goes through classify_dotnet_build_error instead of as_result, because a missing
  // SDK first shows itself here.
  if (auto failed = run_task_command(
          ctx, engine, "dotnet",
          {"build", shown(engine_path(source, "harness\\SpirvHarness.csproj")), "-c", "Release"}, {}))
    return qv::fail("{}", classify_dotnet_build_error(*failed));

  if (staging) {
    const fs::path back = built.parent_path();
    // The build wrote its output below the staging folder, while later runs and the shader step
    // look beside built_translator_path. Without the copy back the translator would not be found
    // there.
    const uint64_t copied = QV_TRY(copy_dir_tree(engine_path(*staging, "build\\bin\\Release\\net10.0"), back));
    note(ctx, fmt::format("copied {} translator files back into {}", copied, shown(back)));
  }
  set_task_step_str(*ctx.state, *ctx.log, kTranslatorStep, StepState::Done, "spirv_harness built");
  return std::nullopt;
}

// Gives the overlay folder, or none when nothing needs one. The translated shaders themselves stay
// on disk in the SPIR-V folder.
qv::Result<std::optional<fs::path>> run_shader_step(const TaskCtx& ctx, const fs::path& engine,
                                                    const ShaderStepInputs& inputs) {
  start_task_step(*ctx.state, kShaderStep);
  // Done before any translation test, so the overlay is returned on the skipped path as well as on
  // the finished one.
  const auto overlay = QV_TRY(prepare_romfs_overlay(engine, inputs.game_data, ctx));
  const ShaderArchiveCopy copy = QV_TRY(copy_shader_archives(engine, inputs.game_data));
  fs::path folder;
  if (const auto* written = std::get_if<ShaderArchivesWritten>(&copy)) {
    note(ctx, fmt::format("copied {} shader archives ({} GiB) out of the package: the shader extractor walks a "
                          "folder, and a .nup or .nx is a file",
                          written->count, gib_one_decimal(written->bytes)));
    folder = written->folder;
  } else {
    folder = std::get<ShaderArchivesCurrent>(copy).folder;
  }

  const fs::path corpus = shader_corpus_dir(engine);
  const fs::path spirv = shader_spirv_dir(engine);
  // Extraction is skipped when the corpus names this folder and has its list; the tally below is
  // taken in both cases.
  if (!corpus_current(corpus, folder)) {
    QV_TRY(as_result(run_task_command(
        ctx, engine, inputs.python,
        {"-I", relative_arg("tools\\shaders\\ampere\\extract_corpus.py"), "--romfs", shown(folder), "--main",
         shown(inputs.prepared_exefs / "main"), "--exefs", shown(inputs.prepared_exefs), "--out",
         relative_arg("work\\shaders\\corpus"), "--jobs", "4"},
        {})));
    // Reached only after the extraction succeeded, so a failed one does not record this folder as
    // its source.
    const fs::path stamp = corpus / ".romfs";
    if (auto w = qv::write_file_atomic(stamp, shown(folder)); !w)
      return qv::fail("{}", writing_error(stamp, w.error().message()));
  }

  TranslationTally tally = QV_TRY(tally_translation(corpus, spirv));
  // Has to come before the test for missing shaders: an empty list has nothing untranslated either
  // and would be reported as fully translated.
  if (tally.blocks == 0)
    return qv::fail(
        "{} lists no shader blocks, so the dump could not be read for shaders. Send a diagnostics report; the game "
        "cannot draw without them.",
        shown(corpus / "unique.tsv"));
  // Blocks counted as failed do not hold the step back; they appear in the note, and only the
  // untranslated list decides whether the translator runs.
  if (tally.untranslated.empty()) {
    set_task_step(*ctx.state, *ctx.log, kShaderStep, StepState::Skipped,
                  fmt::format("all {} shaders translated{}", tally.blocks, translator_blocks_note(tally)));
    return overlay;
  }
  note(ctx, fmt::format("{} of {} shaders have no SPIR-V ({} translated, {} the translator cannot handle); "
                        "translating the missing ones",
                        tally.untranslated.size(), tally.blocks, tally.translated, tally.failed));

  const fs::path dll = built_translator_path(engine);
  for (int attempt = 1; attempt <= kTranslatorAttempts; ++attempt) {
    const size_t before = tally.untranslated.size();
    // An attempt that ends in an error may still have translated some shaders, so the error is
    // only noted and the new tally decides. With 40 missing before and 12 after, another attempt
    // follows if one is left; 12 and again 12 ends the loop.
    if (auto ran = run_shader_translator(ctx, engine, inputs.translator, dll); !ran)
      note(ctx, fmt::format("translator attempt {} ended early: {}", attempt, ran.error().text()));
    tally = QV_TRY(tally_translation(corpus, spirv));
    // An attempt that gains nothing would not gain anything the next time either.
    if (tally.untranslated.empty() || tally.untranslated.size() >= before) break;
  }
  // Even one shader left over fails the step, since the build would otherwise end with a game that
  // draws nothing.
  if (!tally.untranslated.empty())
    return qv::fail(
        "{} of {} shaders still have no SPIR-V (first: {}). Without them the game links no program, skips every "
        "draw and presents black frames with the audio still playing. The translator's report is {}; send it with "
        "a diagnostics report.",
        tally.untranslated.size(), tally.blocks, first_ids(tally.untranslated), shown(spirv / "results.tsv"));
  set_task_step(*ctx.state, *ctx.log, kShaderStep, StepState::Done,
                fmt::format("{} shaders translated{}", tally.blocks, translator_blocks_note(tally)));
  return overlay;
}

StepResult shader_translator_step(const TaskCtx& ctx, BuildState& state) {
  auto translator = run_translator_step(ctx, state.engine);
  if (!translator) return std::unexpected(translator.error().text());
  // None is a valid value here: run_shader_step gets the built translator's path separately.
  state.translator = std::move(*translator);
  return {};
}

StepResult translate_shaders_step(const TaskCtx& ctx, BuildState& state) {
  // Filled by position, so the values have to follow the order of ShaderStepInputs' fields.
  // state.translator is what shader_translator_step stored.
  const ShaderStepInputs inputs{state.game_data, state.interpreter_text,
                                engine_path(state.engine, "game\\dump\\exefs"), state.translator};
  auto overlay = run_shader_step(ctx, state.engine, inputs);
  if (!overlay) return std::unexpected(overlay.error().text());
  // Set only on success; after a failure the state keeps the value it had.
  state.romfs_overlay = std::move(*overlay);
  return {};
}

}  // namespace tarnwick

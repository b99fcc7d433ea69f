/*
 * Tries a C compiler on up to three inputs of growing difficulty and turns the first failure into
 * one message for the user. probe_c_compiler picks the source and arguments of a stage, run_stage
 * runs the compiler on them, and the StageRun that comes back decides whether the next stage
 * starts. The calling thread blocks meanwhile, polling for the compiler's exit and for the cancel
 * flag. The generated headers must already be in the C folder, since the later stages include
 * them.
 */
#include "tarnwick/pipeline/compiler_probe.h"

#include <thread>

#include "qv-core/files.h"
#include "tarnwick/tasks/task_log.h"
#include "tarnwick/toolchain/tool_run.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr size_t kExcerptLines = 4;

// Holds one of four outcomes: not started, cancelled, succeeded, or rejected, which is what
// remains when the other three do not apply. Test start_error and cancelled before succeeded,
// because succeeded is false in those two cases as well and a cancel would otherwise be reported
// as a broken compiler.
struct StageRun {
  std::optional<std::string> start_error;  // the compiler could not be started
  bool cancelled = false;
  bool succeeded = false;
  CompilerErrors errors;
};

// Runs one stage to its end, or stops it when the cancel flag is set.
StageRun run_stage(const TaskCtx& ctx, const CompilerCommand& compiler, const std::vector<std::string>& args) {
  StageRun run;
  auto job = CompilerJob::start(compiler, args);
  if (!job) {
    run.start_error = job.error().text();
    return run;
  }
  for (;;) {
    // The exit is looked at before the cancel flag, so a stage that has already finished keeps its
    // real result even if a cancel arrives at the same moment.
    if (auto status = job->poll()) {
      run.succeeded = status->success();
      run.errors = job->errors();
      return run;
    }
    if (ctx.cancel && ctx.cancel->load()) {
      job->stop();
      run.cancelled = true;
      return run;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Joins the leading lines for a one-line message: the lines a, b and c give "a | b | c", and no
// lines give an empty string.
std::string excerpt(const CompilerErrors& errors) {
  std::string out;
  for (size_t i = 0; i < errors.lines.size() && i < kExcerptLines; ++i) {
    if (i) out += " | ";
    out += errors.lines[i];
  }
  return out;
}

void log_first_lines(TaskLog& log, const CompilerErrors& errors) {
  for (size_t i = 0; i < errors.lines.size() && i < kProbeLogLines; ++i) task_log_write(log, errors.lines[i]);
}

std::string running_error_text(const CompilerCommand& compiler, std::string_view error) {
  return fmt::format("running `{}`: {}", command_text(compiler), error);
}

// None means the file was written; otherwise the text is complete and the probe returns it
// unchanged as its own failure.
std::optional<std::string> write_probe(const fs::path& path, std::string_view text) {
  if (auto written = qv::write_file_atomic(path, text); !written)
    return fmt::format("writing {}: {}", path_text(path), written.error().message());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> probe_c_compiler(const TaskCtx& ctx, const CompilerCommand& compiler,
                                            const fs::path& c_folder, const std::optional<fs::path>& first_shard) {
  SharedTaskState& state = *ctx.state;
  TaskLog& log = *ctx.log;
  const std::string shown = command_text(compiler);
  const std::string folder = path_text(c_folder);

  // Stage 1: C at all.
  const fs::path cc_source = c_folder / "qv_cc_probe.c";
  if (auto e = write_probe(cc_source, kCcProbeText)) return e;
  StageRun run = run_stage(ctx, compiler,
                           {"-std=c99", "-c", "-o", path_text(c_folder / "qv_cc_probe.o"), path_text(cc_source)});
  if (run.start_error)
    return fmt::format("{}. Install a C compiler: `pip install ziglang` (zig cc), or LLVM's clang",
                       running_error_text(compiler, *run.start_error));
  if (run.cancelled) return std::string(kCancelledText);
  if (!run.succeeded) {
    task_note(state, log, fmt::format("the compiler cannot build a one-line file: {}", excerpt(run.errors)));
    log_first_lines(log, run.errors);
    return fmt::format("`{}` cannot build C: {}. Every line it printed is in {}", shown, excerpt(run.errors),
                       logs_dir_text());
  }

  // Stage 2: the generated headers.
  const fs::path header_source = c_folder / "qv_header_probe.c";
  if (auto e = write_probe(header_source, kHeaderProbeText)) return e;
  // The include folder is where the pipeline's generation step has put qv_aarch64.h and
  // qv_dispatch.h, so this stage fails if it runs before that step.
  run = run_stage(ctx, compiler,
                  {"-std=c99", "-c", "-I", folder, path_text(header_source), "-o",
                   path_text(c_folder / "qv_header_probe.o")});
  if (run.start_error) return running_error_text(compiler, *run.start_error);
  if (run.cancelled) return std::string(kCancelledText);
  if (!run.succeeded) {
    task_note(state, log, fmt::format("the compiler cannot build the generated headers: {}", excerpt(run.errors)));
    log_first_lines(log, run.errors);
    return fmt::format(
        "`{}` cannot build the generated headers in {}: {}. Install Visual Studio Build Tools with the \"Desktop "
        "development with C++\" workload (its C++ headers and Windows SDK are what the generated code needs), or a "
        "recent LLVM: {}",
        shown, folder, excerpt(run.errors), logs_dir_text());
  }

  // Stage 3: one real shard, with the flags of the shard build.
  if (!first_shard) return std::nullopt;
  // The object lands beside its source, app_lift_000.c giving app_lift_000.o. compile_shards uses
  // the same path, so the full build compiles this shard again and replaces the object.
  fs::path object = *first_shard;
  object.replace_extension(".o");
  std::vector<std::string> args;
  add_shard_flags(args);
  // The folder must come straight after the shared flags, as it does in compile_shards. Keep the
  // two argument lists alike, or this stage no longer tests the command that the build runs.
  args.insert(args.end(), {folder, path_text(*first_shard), "-o", path_text(object)});
  run = run_stage(ctx, compiler, args);
  if (run.start_error) return running_error_text(compiler, *run.start_error);
  if (run.cancelled) return std::string(kCancelledText);
  if (!run.succeeded) {
    const std::string reason = rejection_reason(run.errors);
    task_note(state, log, fmt::format("the compiler cannot build {}: {}", path_text(*first_shard), reason));
    log_first_lines(log, run.errors);
    return fmt::format(
        "`{}` cannot compile the lifted code ({}): {}. Every line the compiler printed is in {}. If it names a missing "
        "header, install Visual Studio Build Tools with the \"Desktop development with C++\" workload and press Build "
        "the game again.",
        shown, path_text(first_shard->filename()), reason, logs_dir_text());
  }
  return std::nullopt;
}

}  // namespace tarnwick

/*
 * Carries one job from the decoded module to compiled and checked C, on the thread that calls it.
 * Pipeline::steps calls the stage methods in a fixed order; a stage returns none to go on or a
 * text that ends the run, and run hands either that text or the summary to finish_task. The stages
 * pass their results on through members: the image feeds the lifter, the scanned functions become
 * shard files, the shard paths go to the compiler, and the compiler and the sample go to
 * verification. The order is therefore part of the design, and large members are emptied once
 * their last reader is done.
 */
#include "tarnwick/pipeline/pipeline_task.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "qv-boot/hle/registry.h"
#include "qv-boot/loader/module_image.h"
#include "qv-core/files.h"
#include "qv-core/utf8.h"
#include "qv-lift/coverage.h"
#include "qv-lift/emit.h"
#include "qv-lift/runtime_header.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/pipeline/compiler_probe.h"
#include "tarnwick/pipeline/shards.h"
#include "tarnwick/pipeline/verify.h"
#include "tarnwick/tasks/task_errors.h"
#include "tarnwick/tasks/task_log.h"

namespace tarnwick {

namespace fs = std::filesystem;
namespace lift = qv::lift;

namespace {

// The values are the indexes, 0 to 8, that start_task_step and set_task_step receive, so inserting
// or reordering an entry shifts the steps that follow it.
enum Step : size_t {
  kParse,
  kSegments,
  kDecoding,
  kRecovery,
  kControlFlow,
  kGeneration,
  kCompilation,
  kVerification,
  kRuntime,
};

constexpr uint64_t kMiB = 1024 * 1024;

// For messages only, since the conversion can lose characters; file operations take the path
// itself.
std::string display(const fs::path& p) { return qv::utf8_lossy(p.string()); }

// A shard or object of an earlier run: app_lift*.c or app_lift*.o.
bool is_stale_shard(std::string_view name) {
  return name.size() >= 8 && name.starts_with("app_lift") && (name.ends_with(".c") || name.ends_with(".o"));
}

// The task's current text changes at most once a second: long steps show how
// far they are without taking the state's lock for every function.
class CurrentText {
 public:
  // The clock starts at construction, so an update within the first second is dropped and a short
  // step shows no progress text.
  explicit CurrentText(SharedTaskState& state) : state_(state), last_(std::chrono::steady_clock::now()) {}
  template <typename... Args>
  void update(fmt::format_string<Args...> f, Args&&... args) {
    const auto now = std::chrono::steady_clock::now();
    // The time check comes before the formatting, so a call that is dropped costs a clock read and
    // builds no string.
    if (now - last_ < std::chrono::seconds(1)) return;
    last_ = now;
    set_task_current(state_, fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  SharedTaskState& state_;
  std::chrono::steady_clock::time_point last_;
};

// Good for a single run: run moves the summary out at the end, and the stages consume what the
// earlier ones stored.
class Pipeline {
 public:
  Pipeline(const PipelineJob& job, TaskCtx ctx) : job_(job), ctx_(std::move(ctx)) {}

  void run() {
    if (auto failure = steps()) {
      finish_task(*ctx_.state, *ctx_.log, std::move(*failure));
      return;
    }
    finish_task(*ctx_.state, *ctx_.log, TaskOutput(std::move(summary_)));
  }

 private:
  void begin(Step step) { start_task_step(*ctx_.state, step); }
  void mark(Step step, StepState state, std::string text) {
    set_task_step(*ctx_.state, *ctx_.log, step, state, std::move(text));
  }

  // Seven methods cover the nine steps, because decoding also reports recovery and control flow. A
  // method may skip its step and still return none, which lets the later ones run.
  std::optional<std::string> steps() {
    using Steps = std::optional<std::string> (Pipeline::*)();
    for (Steps step : {&Pipeline::parse, &Pipeline::segments, &Pipeline::decoding, &Pipeline::generation,
                       &Pipeline::compilation, &Pipeline::verification, &Pipeline::runtime})
      if (auto failure = (this->*step)()) return failure;
    return std::nullopt;
  }

  std::optional<std::string> parse() {
    begin(kParse);
    // The loop has no early exit, so if several modules had the file name main, the last one would
    // be taken. The pointer refers into job_.exefs and is not kept beyond this method.
    const qv::format::ExefsModule* main = nullptr;
    if (job_.exefs)
      for (const auto& module : job_.exefs->modules)
        if (module.file_name == "main") main = &module;
    if (!main) {
      mark(kParse, StepState::Failed, "no ExeFS with a `main` module");
      return "set the game folder on Game Setup first";
    }
    mark(kParse, StepState::Done,
         fmt::format("`{}`: text {} bytes, rodata {}, data {}", main->module_name, main->text_size, main->rodata_size,
                     main->data_size));
    // The flag is read after the step is marked, so a cancel during a step without checks of its
    // own takes effect once that step has ended.
    return cancelled_error(ctx_);
  }

  std::optional<std::string> segments() {
    begin(kSegments);
    // A decoded folder alone is not enough: one row with a missing size, or with say 4096 bytes
    // expected and 4000 found, turns this false. An empty list of checks leaves it as it is.
    bool decoded = job_.decoded.has_value();
    for (const SegmentCheck& row : job_.segment_checks)
      if (!row.expected_size || !row.actual_size || *row.actual_size != *row.expected_size) decoded = false;
    if (!decoded) {
      mark(kSegments, StepState::Failed, "decode the module on Game Setup first");
      return "the main module is not decoded";
    }
    auto image = qv::boot::load_module_dir(*job_.decoded);
    if (!image) return image.error().text();
    image_ = std::move(*image);
    mark(kSegments, StepState::Done, fmt::format("{} verified against the header", display(*job_.decoded)));
    return cancelled_error(ctx_);
  }

  // Steps 2 to 4: the lifter's report and what it found.
  std::optional<std::string> decoding() {
    begin(kDecoding);
    // The one lifting policy: every function cut at its return points and other candidate
    // starts, each word of the text emitted once; the limit and the counts are of functions.
    const lift::LiftOptions options = lift::c_lift_options("app", job_.function_limit);
    // The lifter gets both data segments with their base addresses, so that addresses in the code
    // can be matched to bytes. The spans refer to image_, which stays in place for the whole run.
    const lift::Segment data[] = {{image_.rodata_base, image_.rodata}, {image_.data_base, image_.data}};
    CurrentText current(*ctx_.state);
    lift::LiftReport report = lift::coverage_report(
        image_.text, data, options,
        [&](uint64_t scanned, uint64_t candidates) { current.update("scanning {} of {} candidate starts", scanned, candidates); });
    // The functions are taken out here because the report goes into the summary, which outlives
    // this task; it should carry the counts and not the whole scan.
    functions_ = std::move(report.functions);
    report.functions = {};
    // Padding is left out of the word count: 1000 words of text with 100 of padding are shown as
    // 900. A coverage of 0.9987 reads as 99.87%.
    mark(kDecoding, StepState::Done,
         fmt::format("{:.2f}% of {} instruction words decode ({} unsupported)", report.decode_coverage * 100,
                     report.text_words - report.padding_words, report.unsupported_words));

    // The scan above has already done the work of this step and the next, so both are begun and
    // marked done at once from the report's figures.
    begin(kRecovery);
    mark(kRecovery, StepState::Done,
         fmt::format("{} functions recovered, {} complete", report.lifted_functions, report.complete_functions));

    begin(kControlFlow);
    mark(kControlFlow, StepState::Done,
         fmt::format("{} blocks, {} jump tables ({} targets), {} indirect edges left for run time", report.blocks_lifted,
                     report.jump_tables, report.jump_table_targets, report.unresolved_edges));
    summary_.lift_report = std::move(report);
    return cancelled_error(ctx_);
  }

  std::optional<std::string> generation() {
    begin(kGeneration);
    const auto work = work_dir();
    if (!work) return "APPDATA is not set";
    c_folder_ = *work / "lift";
    std::error_code ec;
    fs::create_directories(c_folder_, ec);
    if (ec) return fmt::format("creating {}: {}", display(c_folder_), io_error_text(ec));
    // A run with fewer shards would otherwise leave old files behind: after 40 shards, a run of 30
    // would keep app_lift_030.c to app_lift_039.c and their objects.
    if (auto failure = remove_stale_shards()) return failure;

    for (auto [name, text] : {std::pair{"qv_aarch64.h", lift::runtime_header_text()},
                              std::pair{"qv_dispatch.h", lift::dispatch_header_text()}}) {
      if (auto written = qv::write_file_atomic(c_folder_ / name, text); !written) return written.error().text();
    }

    // The functions verification runs are kept aside now: the scan goes shard by shard below.
    auto sample = verification_sample(functions_);
    if (!sample) return sample.error().text();
    sample_ = std::move(*sample);

    // The shards are index ranges into functions_, so that vector must not be resized or reordered
    // until the loop below is done.
    const std::vector<Shard> shards = plan_shards(functions_);
    CurrentText current(*ctx_.state);
    uint64_t total_bytes = 0;
    for (size_t i = 0; i < shards.size(); ++i) {
      current.update("writing shard {} of {}", i + 1, shards.size());
      const std::span<lift::ScannedFunction> part(functions_.data() + shards[i].first, shards[i].count);
      // One shard's text at a time: it is written and dropped before the next is emitted.
      auto text = lift::emit_c_module(fmt::format("app_{:03}", i), part);
      if (!text) return text.error().text();
      // Its scan goes with it, so the peak holds one shard's C beside what is left to write.
      for (lift::ScannedFunction& fn : part) fn = {};
      // The number is padded to at least three digits; shard 1000 becomes app_lift_1000.c, which
      // is_stale_shard still recognises in a later run.
      const fs::path path = c_folder_ / fmt::format("app_lift_{:03}.c", i);
      if (auto written = qv::write_file_atomic(path, std::string_view(*text)); !written) return written.error().text();
      // Added after the write has succeeded, so the list names finished files in shard order. Its
      // first entry is the one the compiler probe tries.
      shard_paths_.push_back(path);
      total_bytes += text->size();
      if (auto cancelled = cancelled_error(ctx_)) return cancelled;
    }
    functions_ = {};
    // The size is rounded down to whole MiB, so a small lift can read as 0 MiB.
    mark(kGeneration, StepState::Done,
         fmt::format("{} MiB of C in {} shards, {}", total_bytes / kMiB, shards.size(), display(c_folder_)));
    summary_.c_folder = c_folder_;
    return cancelled_error(ctx_);
  }

  // Earlier shards and objects go; the headers and probe files are overwritten.
  std::optional<std::string> remove_stale_shards() {
    std::error_code ec;
    fs::directory_iterator it(c_folder_, ec);
    if (ec) return fmt::format("listing {}: {}", display(c_folder_), io_error_text(ec));
    // Names are collected first and removed afterwards, because deleting entries during the walk
    // leaves it unspecified what the iterator still sees.
    std::vector<fs::path> stale;
    // A failed increment sets ec and turns the iterator into the end iterator, so the loop stops
    // and the check after it tells an error from a complete listing.
    for (; it != fs::directory_iterator(); it.increment(ec))
      if (is_stale_shard(qv::utf8_lossy(it->path().filename().string()))) stale.push_back(it->path());
    if (ec) return fmt::format("listing {}: {}", display(c_folder_), io_error_text(ec));
    for (const fs::path& path : stale) fs::remove(path, ec);  // what cannot be removed is overwritten or ignored
    return std::nullopt;
  }

  std::optional<std::string> compilation() {
    begin(kCompilation);
    // Without a finder or a result, compiler_ stays empty. That is not a failure: this step and
    // verification are skipped, the C files stay in the folder, and the runtime step still runs.
    if (job_.find_compiler) compiler_ = job_.find_compiler();
    if (!compiler_) {
      mark(kCompilation, StepState::Skipped,
           "no C compiler found: install Visual Studio Build Tools with the C++ workload (or LLVM's clang, or zig via "
           "`uv pip install --python tools\\.venv ziglang`), then run the pipeline again");
      return std::nullopt;
    }
    // With no shards there is no first one, and the probe then stops after the generated headers.
    const std::optional<fs::path> first =
        shard_paths_.empty() ? std::nullopt : std::optional<fs::path>(shard_paths_.front());
    if (auto failure = probe_c_compiler(ctx_, *compiler_, c_folder_, first)) {
      mark(kCompilation, StepState::Failed, *failure);
      return failure;
    }
    auto built = compile_shards(ctx_, *compiler_, c_folder_, shard_paths_);
    if (!built) return built.error().text();
    // Rejected shards end the run here, so verification is reached with either a full set of
    // objects or no compiler at all.
    if (built->rejected == 0) {
      mark(kCompilation, StepState::Done,
           fmt::format("{} native objects built on {} threads", built->compiled, built->workers));
      summary_.native_build = true;
    } else {
      const std::string reason = built->first_reason.value_or(no_output_error());
      const size_t count = shard_paths_.size();
      mark(kCompilation, StepState::Failed,
           fmt::format("{} of {} shards were rejected by the C compiler: {}", built->rejected, count, reason));
      return fmt::format("the C compiler rejected {} of {} shards ({}). The whole output is in {}", built->rejected,
                         count, reason, logs_dir_text());
    }
    return cancelled_error(ctx_);
  }

  std::optional<std::string> verification() {
    begin(kVerification);
    if (!compiler_) {
      mark(kVerification, StepState::Skipped, "needs the native build");
      return std::nullopt;
    }
    auto counts = verify_lifted_code(ctx_, *compiler_, sample_, c_folder_);
    if (!counts) return counts.error().text();
    // 0 of 0 compares nothing: it must not read as a verified build.
    if (counts->compared == 0) {
      mark(kVerification, StepState::Skipped, "no lifted function could be compared");
      return std::nullopt;
    }
    // A mismatch marks the step failed but does not end the run: 198 identical of 200 compared
    // shows as failed, while the pair 198 and 200 goes into the summary and the runtime step
    // follows.
    summary_.verification = std::pair{counts->identical, counts->compared};
    mark(kVerification, counts->identical == counts->compared ? StepState::Done : StepState::Failed,
         fmt::format("{} of {} functions identical to the reference interpreter", counts->identical, counts->compared));
    return std::nullopt;
  }

  std::optional<std::string> runtime() {
    begin(kRuntime);
    // Verification was the last reader of the sample, so its functions can go before the registry
    // is built.
    sample_ = {};
    const qv::boot::HleRegistry registry = qv::boot::build_registry();
    std::string startup;
    for (const qv::boot::EntryPoint& entry : qv::boot::entry_points(image_)) {
      if (!startup.empty()) startup += " -> ";
      startup += entry.name;
    }
    mark(kRuntime, StepState::Done,
         fmt::format("{} imports named, {} host services, startup: {}", image_.link.imports.size(), registry.size(),
                     startup));
    return std::nullopt;
  }

  // Held by reference, so the job must stay alive until run returns.
  const PipelineJob& job_;
  TaskCtx ctx_;
  // Filled in stage by stage and handed out on success; after a failure the partial values are
  // dropped with the object.
  PipelineSummary summary_;
  qv::boot::ModuleImage image_;
  std::vector<lift::ScannedFunction> functions_;  // the scan, released shard by shard as its C is written
  VerificationSample sample_;
  fs::path c_folder_;
  std::vector<fs::path> shard_paths_;
  std::optional<CompilerCommand> compiler_;
};

}  // namespace

void pipeline_task_thread(const PipelineJob& job, TaskCtx ctx) { Pipeline(job, std::move(ctx)).run(); }

}  // namespace tarnwick

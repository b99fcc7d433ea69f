// The pipeline task over a large text, and the size of the lifted C.
//
//   BM_LiftedOutput/<module>/<trim>   instructions emitted over distinct words covered (overlap)
//                                     and bytes of C per covered word, untrimmed (0) and cut
//                                     at the candidate starts (1): module 0 is one function
//                                     with 400 calls, module 1 the AArch64 C library's text
//   BM_PipelineTask/<MiB>             steps 0 to 8 of the task with gcc on <MiB> of text (the
//                                     C library's text repeated at page stride, as scan_bench
//                                     does), function limit 40,000: time per step, functions
//                                     lifted and MB of C per second, overlap, peak RSS
//   BM_PipelineMemory/<copies>        the task without a compiler on that many copies of the
//                                     text: peak RSS and its growth per lifted instruction
//
// BM_PipelineTask/4 is a proportional slice for a shared machine. Run BM_PipelineTask in a
// process of its own (--benchmark_filter): the peak RSS is the process's.
#include <sys/resource.h>

#include <set>

#include <benchmark/benchmark.h>

#include "bench/aarch64_libc.h"
#include "qv-core/bytes.h"
#include "qv-lift/coverage.h"
#include "qv-lift/emit.h"
#include "tarnwick/pipeline/pipeline_task.h"
#include "tests/support/launcher_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace lift = qv::lift;
namespace fs = std::filesystem;

// One body with `calls` BLs, each followed by an add, a return, then the callee.
qv::Bytes body_with_calls(uint32_t calls) {
  qv::Bytes text((2 * calls + 2) * 4);
  const uint32_t callee = 2 * calls + 1;
  for (uint32_t i = 0; i < calls; ++i) {
    qv::store_le<uint32_t>(text.data() + 8 * i, 0x94000000 | ((callee - 2 * i) & 0x3FFFFFF));
    qv::store_le<uint32_t>(text.data() + 8 * i + 4, 0x91000400);  // add x0, x0, #1
  }
  qv::store_le<uint32_t>(text.data() + 8 * calls, 0xD65F03C0);
  qv::store_le<uint32_t>(text.data() + 4 * callee, 0xD65F03C0);
  return text;
}

// The C library's text copied `copies` times (or `bytes / stride` times) at a page-aligned
// stride, keeping its in-page offsets; nothing when the library is not installed.
std::optional<qv::Bytes> libc_text(uint64_t bytes, uint64_t copies = 0) {
  static const auto lib = qv::bench::load_aarch64_libc();
  if (!lib) return std::nullopt;
  const uint64_t lead = lib->text.address % 4096;
  const uint64_t stride = (lead + lib->text.size + 4095) / 4096 * 4096;
  if (copies == 0) copies = std::max<uint64_t>(1, bytes / stride);
  qv::Bytes text(stride * copies, 0);
  for (uint64_t k = 0; k < copies; ++k)
    std::copy_n(lib->file.begin() + static_cast<ptrdiff_t>(lib->text.offset), lib->text.size,
                text.begin() + static_cast<ptrdiff_t>(k * stride + lead));
  return text;
}

double overlap(const lift::LiftReport& r) {
  std::set<uint64_t> words;
  for (const auto& fn : r.functions)
    for (const auto& b : fn.blocks)
      for (const auto& si : b.instructions) words.insert(si.address);
  return words.empty() ? 0 : static_cast<double>(r.instructions_lifted) / static_cast<double>(words.size());
}

void BM_LiftedOutput(benchmark::State& state) {
  const bool libc = state.range(0) == 1;
  const auto text = libc ? libc_text(1) : std::optional(body_with_calls(400));
  if (!text) {
    state.SkipWithError("the AArch64 C library is not installed");
    return;
  }
  const lift::LiftOptions options{.name = "app", .function_limit = 40000, .trim_at_candidates = state.range(1) == 1};
  double c_bytes = 0, words = 0, ratio = 0;
  for (auto _ : state) {
    const lift::LiftReport r = lift::coverage_report(*text, {}, options);
    ratio = overlap(r);
    words = static_cast<double>(r.instructions_lifted) / ratio;
    c_bytes = 0;
    // One function at a time, as the shards are written: the untrimmed C may not fit at once.
    for (size_t i = 0; i < r.functions.size(); ++i)
      c_bytes += static_cast<double>(lift::emit_c_module("app", std::span(&r.functions[i], 1))->size());
  }
  state.counters["overlap"] = ratio;
  state.counters["c_bytes_per_word"] = c_bytes / words;
  state.counters["c_MB"] = c_bytes / 1e6;
}
BENCHMARK(BM_LiftedOutput)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(1);

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// The task over `text` with gcc, or with no compiler (steps 6 and 7 skipped); the state it ended in.
std::shared_ptr<tarnwick::SharedTaskState> run_pipeline(const tarnwick::test::LauncherEnv& env, const qv::Bytes& text,
                                                        bool compile) {
  const fs::path decoded = env.root() / "decoded";
  fs::create_directories(decoded);
  qv::test::write_file(decoded / "text.bin", std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  tarnwick::PipelineJob job;
  job.exefs = qv::format::ExefsDir{};
  qv::format::ExefsModule main;
  main.file_name = "main";
  main.module_name = "libc";
  main.text_size = static_cast<uint32_t>(text.size());
  job.exefs->modules.push_back(main);
  job.decoded = decoded;
  job.segment_checks = {{text.size(), static_cast<uint32_t>(text.size()), "text"}};
  job.function_limit = 40000;
  job.find_compiler = [compile]() -> std::optional<tarnwick::CompilerCommand> {
    if (!compile) return std::nullopt;
    return tarnwick::CompilerCommand{"gcc"};
  };
  tarnwick::TaskCtx ctx{std::make_shared<tarnwick::SharedTaskState>(), std::make_shared<std::atomic<bool>>(false),
                        std::make_shared<tarnwick::TaskLog>(), std::make_shared<std::atomic<uint64_t>>(0)};
  for (auto label : tarnwick::task_step_labels(tarnwick::TaskKind::Pipeline)) {
    tarnwick::TaskStep step;
    step.label = std::string(label);
    ctx.state->state.steps.push_back(std::move(step));
  }
  tarnwick::pipeline_task_thread(job, ctx);
  return ctx.state;
}

void BM_PipelineTask(benchmark::State& state) {
  const uint64_t mib = static_cast<uint64_t>(state.range(0));
  const auto text = libc_text(mib << 20);
  if (!text) {
    state.SkipWithError("the AArch64 C library is not installed");
    return;
  }
  tarnwick::test::LauncherEnv env;
  std::shared_ptr<tarnwick::SharedTaskState> shared;
  for (auto _ : state) shared = run_pipeline(env, *text, true);
  const tarnwick::TaskState& s = shared->state;
  if (s.error) {
    state.SkipWithError(s.error->c_str());
    return;
  }
  const auto seconds = [&](size_t step) {
    const auto& e = s.steps[step].elapsed;
    return e ? std::chrono::duration<double>(*e).count() : 0.0;
  };
  double total = 0;
  for (size_t i = 0; i < s.steps.size(); ++i) {
    state.counters[fmt::format("s{}", i)] = seconds(i);
    total += seconds(i);
  }
  const auto& summary = std::get<tarnwick::PipelineSummary>(*s.output);
  uint64_t c_bytes = 0;
  for (const auto& entry : fs::directory_iterator(*summary.c_folder))
    if (entry.path().filename().string().starts_with("app_lift_") && entry.path().extension() == ".c")
      c_bytes += entry.file_size();
  const auto& r = *summary.lift_report;
  state.counters["functions"] = static_cast<double>(r.lifted_functions);
  state.counters["functions_per_s"] = static_cast<double>(r.lifted_functions) / seconds(2);
  state.counters["c_MB"] = static_cast<double>(c_bytes) / 1e6;
  state.counters["c_MB_per_s"] = static_cast<double>(c_bytes) / 1e6 / seconds(5);
  state.counters["c_bytes_per_instruction"] = static_cast<double>(c_bytes) / static_cast<double>(r.instructions_lifted);
  state.counters["steps_0_to_7_s"] = total - seconds(8);
  state.counters["identical"] = summary.verification ? static_cast<double>(summary.verification->first) : -1;
  state.counters["compared"] = summary.verification ? static_cast<double>(summary.verification->second) : -1;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  // The summary keeps no functions: the same scan again, for the overlap.
  state.counters["overlap"] = overlap(lift::coverage_report(*text, {}, lift::c_lift_options("app", 40000)));
  for (size_t i = 0; i < s.steps.size(); ++i) std::fprintf(stderr, "step %zu: %s\n", i, s.steps[i].detail.c_str());
}
BENCHMARK(BM_PipelineTask)->Arg(4)->Arg(32)->Unit(benchmark::kSecond)->Iterations(1);

// The task's memory against the size of the text: `copies` copies of the C library's text,
// steps 0 to 5 and 8 (no compiler). One process per size (bench/pipeline_memory.sh), since the
// peak is the process's.
void BM_PipelineMemory(benchmark::State& state) {
  const auto text = libc_text(0, static_cast<uint64_t>(state.range(0)));
  if (!text) {
    state.SkipWithError("the AArch64 C library is not installed");
    return;
  }
  const double before = peak_rss_mib();
  tarnwick::test::LauncherEnv env;
  std::shared_ptr<tarnwick::SharedTaskState> shared;
  for (auto _ : state) shared = run_pipeline(env, *text, false);
  const tarnwick::TaskState& s = shared->state;
  if (s.error) {
    state.SkipWithError(s.error->c_str());
    return;
  }
  const auto& r = *std::get<tarnwick::PipelineSummary>(*s.output).lift_report;
  const double peak = peak_rss_mib();
  state.counters["text_MB"] = static_cast<double>(text->size()) / 1e6;
  state.counters["functions"] = static_cast<double>(r.lifted_functions);
  state.counters["instructions"] = static_cast<double>(r.instructions_lifted);
  state.counters["peak_rss_MiB"] = peak;
  state.counters["rss_before_MiB"] = before;
  state.counters["bytes_per_instruction"] = (peak - before) * (1 << 20) / static_cast<double>(r.instructions_lifted);
}
BENCHMARK(BM_PipelineMemory)->Arg(1)->Arg(3)->Arg(7)->Arg(23)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

// A guest scenario module beside the same scenarios built natively, for the
// benchmarks that time guest threads against the host's: the module's
// "scenario" export takes (kind << 32 | rounds) in x0 and is timed as a whole
// run_module run; the native program takes kind and rounds as arguments and
// prints the nanoseconds it measured around the same scenario.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "tests/support/guest/guest_run.h"

namespace qv::boot::bench {

[[noreturn]] inline void die(std::string_view program, const std::string& why) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(), why.c_str());
  std::exit(1);
}

struct GuestScenarios {
  std::string_view program;  // names the benchmark in its failure lines
  ModuleImage image;
  HleRegistry registry = build_registry();
  RunOptions options;
  std::filesystem::path native;
};

// The guest module from `guest_source` (a heap of `heap_bytes`) and the native
// program from `native_source`, compiled with gcc -O2 -pthread beside it.
inline GuestScenarios build_guest_scenarios(std::string_view program, std::string_view module_name,
                                            const std::string& guest_source, const std::string& native_source,
                                            uint64_t heap_bytes) {
  GuestScenarios f{.program = program, .image = {}, .options = {}, .native = {}};
  auto module = testing::build_guest_module(std::string(module_name), guest_source);
  if (!module) die(program, module.error().text());
  auto image = load_module_dir(module->dir);
  if (!image) die(program, image.error().text());
  f.image = std::move(*image);
  auto options = testing::export_options(f.image, "scenario");
  if (!options) die(program, options.error().text());
  f.options = std::move(*options);
  f.options.step_budget = UINT64_MAX;
  f.options.heap_bytes = heap_bytes;

  f.native = module->dir / "native";
  const auto c_file = module->dir / "native.c";
  if (auto w = write_file_atomic(c_file, native_source); !w) die(program, w.error().text());
  auto built = testing::detail::run_tool({"gcc", "-O2", "-w", "-pthread", c_file.string(), "-o", f.native.string()});
  if (!built) die(program, built.error().text());
  return f;
}

// Each gives the seconds it measured over all iterations.
inline double guest_run(benchmark::State& state, const GuestScenarios& f, long kind, long rounds) {
  RunOptions options = f.options;
  options.initial_x0 = static_cast<uint64_t>(kind) << 32 | static_cast<uint64_t>(rounds);
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto report = run_module(f.image, options, f.registry);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!report || !std::holds_alternative<stops::EntryReturned>(report->stop))
      die(f.program, report ? stop_reason_text(report->stop) : report.error().text());
    state.SetIterationTime(took.count());
    total += took.count();
  }
  return total;
}

inline double native_run(benchmark::State& state, const GuestScenarios& f, long kind, long rounds) {
  double total = 0;
  for (auto _ : state) {
    auto out = testing::detail::run_tool({f.native.string(), std::to_string(kind), std::to_string(rounds)});
    if (!out) die(f.program, out.error().text());
    const double seconds = std::stod(*out) / 1e9;
    state.SetIterationTime(seconds);
    total += seconds;
  }
  return total;
}

}  // namespace qv::boot::bench

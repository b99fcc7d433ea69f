// Function discovery over the .text of the AArch64 C library (about 1.1 MB of code) and over
// 2 and 4 concatenated copies of it, to show that the cost grows with the text.
//
// Each copy keeps the library's in-page offsets (the text starts at its address modulo 4096, and
// copies follow at a page-aligned stride), so ADRP-based table addresses stay right. The
// read-only data sits after each copy at its own distance; where a later copy covers it, the
// text wins, as it does for any module.
#include <cstdio>
#include <map>

#include <benchmark/benchmark.h>

#include "bench/aarch64_libc.h"
#include "qv-core/bytes.h"
#include "qv-lift/coverage.h"
#include "qv-lift/scan.h"

namespace {

using namespace qv::lift;

struct Input {
  qv::Bytes text;
  std::vector<Segment> segments;
  uint64_t code_bytes = 0;
};

const Input* input(int copies) {
  static const auto lib = qv::bench::load_aarch64_libc();
  static std::map<int, Input> inputs;
  if (!lib) return nullptr;
  auto [it, fresh] = inputs.try_emplace(copies);
  if (!fresh) return &it->second;
  Input& in = it->second;
  const uint64_t lead = lib->text.address % 4096;
  const uint64_t stride = (lead + lib->text.size + 4095) / 4096 * 4096;
  in.text.assign(stride * static_cast<uint64_t>(copies), 0);
  for (int k = 0; k < copies; ++k) {
    std::copy_n(lib->file.begin() + static_cast<ptrdiff_t>(lib->text.offset), lib->text.size,
                in.text.begin() + static_cast<ptrdiff_t>(k * stride + lead));
    if (lib->rodata.size)
      in.segments.push_back({lib->rodata.address - (lib->text.address - lead) + k * stride,
                             qv::ByteSpan(lib->file).subspan(lib->rodata.offset, lib->rodata.size)});
  }
  in.code_bytes = lib->text.size * static_cast<uint64_t>(copies);
  return &in;
}

// Every function entry (BL targets and prologue starts) scanned as its own function.
void BM_ScanEveryEntry(benchmark::State& state) {
  const Input* in = input(static_cast<int>(state.range(0)));
  if (!in) {
    state.SkipWithError("the AArch64 C library is not installed");
    return;
  }
  uint64_t functions = 0, instructions = 0, tables = 0;
  for (auto _ : state) {
    const auto entries = function_entry_set(in->text);
    functions = instructions = tables = 0;
    for (uint64_t entry : entries) {
      const auto fn = scan_module(in->text, in->segments, entry, 4096, entries);
      if (!fn) continue;
      ++functions;
      tables += fn->jump_tables;
      for (const auto& b : fn->blocks) instructions += b.instructions.size();
    }
    benchmark::DoNotOptimize(functions);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in->code_bytes));
  state.counters["functions"] = static_cast<double>(functions);
  state.counters["instructions"] = static_cast<double>(instructions);
  state.counters["jump_tables"] = static_cast<double>(tables);
}
BENCHMARK(BM_ScanEveryEntry)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

// The lift task's whole-module report with no function limit: every candidate start scanned.
void BM_CoverageReportAllCandidates(benchmark::State& state) {
  const Input* in = input(static_cast<int>(state.range(0)));
  if (!in) {
    state.SkipWithError("the AArch64 C library is not installed");
    return;
  }
  LiftReport r;
  for (auto _ : state) {
    r = coverage_report(in->text, in->segments, c_lift_options("libc", UINT64_MAX));
    benchmark::DoNotOptimize(r.lifted_functions);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in->code_bytes));
  state.counters["candidates"] = static_cast<double>(r.candidate_starts);
  state.counters["instructions"] = static_cast<double>(r.instructions_lifted);
  state.counters["jump_tables"] = static_cast<double>(r.jump_tables);
}
// Every branch target is a candidate, so this scans function tails many times over: seconds, not
// milliseconds, which is why the lift task bounds the function count.
BENCHMARK(BM_CoverageReportAllCandidates)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// The lift task's default: 512 functions.
void BM_CoverageReportDefault(benchmark::State& state) {
  const Input* in = input(1);
  if (!in) {
    state.SkipWithError("the AArch64 C library is not installed");
    return;
  }
  for (auto _ : state) {
    auto r = coverage_report(in->text, in->segments, c_lift_options("app", 512));
    benchmark::DoNotOptimize(r.lifted_functions);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in->code_bytes));
}
BENCHMARK(BM_CoverageReportDefault)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

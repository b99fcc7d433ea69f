// Interpreter speed: a loop body of AdvSIMD integer and floating-point
// arithmetic run through simd_execute, in SIMD instructions per second.
// The same body with a subs/b.ne back edge runs under qemu-aarch64 through
// the oracle runner for the whole-process comparison (see the report).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "qv-lift/simd.h"
#include "qv-lift/simd_decode.h"

namespace {

using namespace qv::lift;

constexpr uint32_t kLoopBody[] = {
    0x4ea18400,  // add v0.4s, v0.4s, v1.4s
    0x4e639c42,  // mul v2.8h, v2.8h, v3.8h
    0x6e251c84,  // eor v4.16b, v4.16b, v5.16b
    0x6f3d04c6,  // ushr v6.4s, v6.4s, #3
    0x4e29d508,  // fadd v8.4s, v8.4s, v9.4s
    0x6e6bdd4a,  // fmul v10.2d, v10.2d, v11.2d
    0x4e2ecdac,  // fmla v12.4s, v13.4s, v14.4s
    0x4e30c5ef,  // fmaxnm v15.4s, v15.4s, v16.4s
};

std::vector<SimdOp> decoded_body() {
  std::vector<SimdOp> ops;
  for (uint32_t w : kLoopBody) ops.push_back(decode_simd(w).op);
  return ops;
}

Interpreter loop_machine(uint64_t fpcr) {
  auto interp = Interpreter::create();
  if (!interp) std::abort();
  // Ordinary numbers that stay ordinary: subnormals would measure the host's slow path.
  for (unsigned i = 0; i < 32; ++i) interp->cpu.v[i] = {0x3f8000003f800000ull, 0x3f8000003f800000ull};
  interp->cpu.v[10] = interp->cpu.v[11] = {0x3ff0000000000000ull, 0x3ff0000000000000ull};
  interp->cpu.fpcr = fpcr;
  return std::move(*interp);
}

void run_loop(benchmark::State& state, uint64_t fpcr) {
  const auto ops = decoded_body();
  auto interp = loop_machine(fpcr);
  for (auto _ : state) {
    for (const auto& op : ops) simd_execute(interp, op);
    benchmark::DoNotOptimize(interp.cpu.v[0]);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ops.size()));
}

void BM_SimdLoop(benchmark::State& state) { run_loop(state, 0); }
// The same body under FPCR round-toward-zero with FZ: the host's rounding state is switched per instruction.
void BM_SimdLoopDirectedRounding(benchmark::State& state) { run_loop(state, 3u << 22 | 1u << 24); }

BENCHMARK(BM_SimdLoop);
BENCHMARK(BM_SimdLoopDirectedRounding);

}  // namespace

BENCHMARK_MAIN();

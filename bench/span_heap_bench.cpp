// SpanHeap on an allocator's trace beside glibc malloc on the same trace:
// 10^6 allocations and 10^6 frees, 10^5 blocks live once the trace is warm,
// sizes 16 to 1024 bytes, each free of a random live block. And a number line
// grown one range at a time, each range's number taken before the next is
// added: the cost per range as the line grows.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "qv-boot/os/span_heap.h"

namespace {

constexpr size_t kLive = 100'000;
constexpr size_t kAllocations = 1'000'000;

// One step: allocate `size` into slot `slot`, or free what slot `slot` holds.
struct Step {
  uint32_t slot;
  uint32_t size;  // 0: a free
};

const std::vector<Step>& trace() {
  static const std::vector<Step> steps = [] {
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<uint32_t> size(16, 1024);
    std::uniform_int_distribution<uint32_t> slot(0, kLive - 1);
    std::vector<Step> out;
    for (uint32_t i = 0; i < kLive; ++i) out.push_back({i, size(rng)});
    for (size_t i = kLive; i < kAllocations; ++i) {
      const uint32_t s = slot(rng);
      out.push_back({s, 0});
      out.push_back({s, size(rng)});
    }
    for (uint32_t i = 0; i < kLive; ++i) out.push_back({i, 0});
    return out;
  }();
  return steps;
}

void BM_SpanHeapTrace(benchmark::State& state) {
  const auto& steps = trace();
  std::vector<uint64_t> live(kLive);
  for (auto _ : state) {
    qv::boot::SpanHeap heap(16);
    heap.add_range(0x10000000, uint64_t{1} << 32);
    for (const Step& s : steps) {
      if (s.size) live[s.slot] = *heap.allocate(s.size, 16);
      else heap.free(live[s.slot]);
    }
    benchmark::DoNotOptimize(heap.total_free());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * steps.size()));
}
BENCHMARK(BM_SpanHeapTrace)->Unit(benchmark::kMillisecond);

void BM_MallocTrace(benchmark::State& state) {
  const auto& steps = trace();
  std::vector<void*> live(kLive);
  for (auto _ : state) {
    for (const Step& s : steps) {
      if (s.size) live[s.slot] = std::malloc(s.size);
      else std::free(live[s.slot]);
    }
    benchmark::DoNotOptimize(live.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * steps.size()));
}
BENCHMARK(BM_MallocTrace)->Unit(benchmark::kMillisecond);

void BM_NumberLineRanges(benchmark::State& state) {
  const auto ranges = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    qv::boot::SpanHeap line(1);
    for (uint64_t i = 0; i < ranges; ++i) {
      line.add_range(2 * i, 1);  // apart, so nothing merges
      benchmark::DoNotOptimize(line.allocate(1, 1));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ranges));
}
BENCHMARK(BM_NumberLineRanges)->Arg(4096)->Arg(32768)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

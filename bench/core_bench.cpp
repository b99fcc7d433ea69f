// Digest throughput on a 64 MiB buffer beside a plain memory copy of the same buffer.
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "qv-core/digest.h"

namespace {

// 67,108,864 bytes. The size must stay a multiple of 8, because buffer() fills it with whole
// 8-byte copies and would otherwise write past the end.
constexpr size_t kBufferBytes = 64u << 20;

// Filled once from a fixed seed and shared, so all three benchmarks read the same bytes. Each
// calls it before its loop, so the filling is not timed.
const std::vector<uint8_t>& buffer() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(kBufferBytes);
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < d.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(d.data() + i, &v, 8);
    }
    return d;
  }();
  return data;
}

void BM_MemoryCopy(benchmark::State& state) {
  const auto& src = buffer();
  // The constructor zeroes the whole vector, so its pages have been touched before the timing
  // starts.
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    // The copy is never read, so without this line and the next the compiler could drop the
    // memcpy.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

void BM_Crc32c(benchmark::State& state) {
  const auto& src = buffer();
  for (auto _ : state) benchmark::DoNotOptimize(qv::crc32c(src));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

void BM_Sha256(benchmark::State& state) {
  const auto& src = buffer();
  for (auto _ : state) benchmark::DoNotOptimize(qv::sha256_digest(src));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

BENCHMARK(BM_MemoryCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32c)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

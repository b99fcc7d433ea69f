// One audio renderer update of 64 voices and 8 memory pools (plus 4 effects
// and 2 sinks), against the 5 ms audio frame it serves: the budget is 1% of
// the frame, 50 us. Half the voices loop, half play 1,024-sample buffers that
// are queued again as they are released, so every update plays and releases.
// BM_AudioUpdateFrame steps the clock 5 ms per update; BM_AudioUpdateHostCall
// goes through the registered host function on the real system tick.

#include <benchmark/benchmark.h>

#include <cstring>

#include "qv-boot/env/audio_update.h"
#include "qv-boot/hle/host_state.h"
#include "qv-boot/hle/registry.h"
#include "qv-boot/os/guest_clock.h"
#include "qv-core/bytes.h"

namespace {

using namespace qv::boot;
using qv::store_le;

constexpr uint64_t kMemory = 0x100000;
constexpr uint64_t kOutDesc = 0x100, kInDesc = 0x110, kInput = 0x1000, kOutput = 0x20000;
constexpr uint32_t kPools = 8, kVoices = 64, kEffects = 4, kSinks = 2;

qv::lift::Interpreter machine() {
  auto interp = std::move(*qv::lift::Interpreter::create(kMemory));
  qv::boot::own_host(interp);
  uint8_t* m = interp.machine.memory.data();
  const uint32_t sizes[9] = {0, 32 * kPools, 392 * kVoices, 0, 192 * kEffects, 0, 320 * kSinks, 0, 0};
  for (size_t k = 0; k < 9; ++k) store_le<uint32_t>(m + kInput + 4 + 4 * k, sizes[k]);
  for (uint32_t i = 0; i < kPools; ++i) store_le<uint32_t>(m + kInput + 64 + 32 * i + 16, i % 2 ? 2 : 4);
  const float pitch = 1.0f;
  for (uint32_t v = 0; v < kVoices; ++v) {
    uint8_t* r = m + kInput + 64 + 32 * kPools + 392 * v;
    store_le<uint32_t>(r, v);
    r[0x09] = 1;
    store_le<uint32_t>(r + 0x0C, 48000);
    std::memcpy(r + 0x1C, &pitch, 4);
    for (size_t slot = 0; slot < 4; ++slot) {
      uint8_t* w = r + 0x78 + 0x38 * slot;
      store_le<uint64_t>(w, 0x80000 + 0x1000 * slot);
      store_le<uint32_t>(w + 0x14, v % 2 ? 1024 : 4800);
      w[0x18] = v % 2 == 0;
    }
  }
  store_le<uint64_t>(m + kOutDesc, kOutput);
  store_le<uint64_t>(m + kOutDesc + 8, 0x10000);
  store_le<uint64_t>(m + kInDesc, kInput);
  store_le<uint64_t>(m + kInDesc + 8, 0x10000);
  interp.cpu.x[0] = 0x7000;
  interp.cpu.x[1] = kOutDesc;
  interp.cpu.x[3] = kInDesc;
  return interp;
}

void BM_AudioUpdateFrame(benchmark::State& state) {
  auto interp = machine();
  uint64_t now = kTicksPerSecond;
  for (auto _ : state) {
    now += kTicksPerSecond / 200;
    auto done = update_audio_renderer(interp, now);
    if (!done) {
      state.SkipWithError(done.error().text().c_str());
      break;
    }
  }
}
BENCHMARK(BM_AudioUpdateFrame);

void BM_AudioUpdateHostCall(benchmark::State& state) {
  auto interp = machine();
  const HleRegistry registry = build_registry();
  const auto hit = registry_lookup(registry, kRendererUpdateName);
  HleResult result;
  for (auto _ : state) {
    hit->handler(result, interp);
    benchmark::DoNotOptimize(result);
  }
  if (!result.is<HleResult::Ok>()) state.SkipWithError("the update stopped");
}
BENCHMARK(BM_AudioUpdateHostCall);

}  // namespace

BENCHMARK_MAIN();

// Texel moves of a 1920x1080 format-37 texture beside memcpy of the same
// 8,294,400 bytes in the same run: tiling it (a whole-region WriteTexels),
// untiling it (ReadTexels) and making it the window's picture. And command
// replay: a 10,000-draw list recorded by guest code, then submitted, each
// timed between two marks the guest sets.
//
//   taskset -c 5 build/bench/nvn_tex_bench

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "qv-boot/hle/host_state.h"
#include "qv-boot/hle/registry.h"
#include "qv-boot/loader/module_image.h"
#include "qv-boot/nvn/mem.h"
#include "qv-boot/nvn/tex.h"
#include "qv-boot/run/run.h"
#include "tests/support/guest/guest_module.h"

namespace {

using namespace qv::boot;

constexpr uint32_t kWidth = 1920, kHeight = 1080;
// Four bytes a texel: 1920 * 1080 * 4 = 8,294,400. The braces widen the first factor, so the
// product is worked out in 64 bits.
constexpr uint64_t kBytes = uint64_t{kWidth} * kHeight * 4;
constexpr uint64_t kPool = 0x100, kTexture = 0x200, kRegion = 0x1000;
// The ranges must stay apart and inside the 0x2000000 bytes of guest memory: the pool's 0xF00000
// from kStorage end exactly at kData, and the packed texels end at 0x1000000 + 0x7E9000 =
// 0x17E9000.
constexpr uint64_t kStorage = 0x100000, kData = 0x1000000;

// A guest machine holding one texture over pool storage and a packed copy of its texels.
qv::lift::Interpreter& machine() {
  // Made once and not deleted, so the benchmarks share one machine and its memory; what one writes
  // to the storage or the packed texels, the next one finds there.
  static qv::lift::Interpreter* interp = [] {
    auto* made = new qv::lift::Interpreter(qv::lift::Interpreter::create(0x2000000).value());
    qv::boot::own_host(*made);
    TextureDesc desc;
    desc.width = kWidth;
    desc.height = kHeight;
    desc.format = 37;
    desc.memory_pool = kPool;
    made->hooks.extensions->with<NvnMemoryState>([](NvnMemoryState& s) { s.pools[kPool] = {kStorage, 0xF00000, 0, kStorage}; });
    made->hooks.extensions->with<TextureFamilyState>([&](TextureFamilyState& s) { s.textures[kTexture] = desc; });
    // The whole texture as six 32-bit values: three zeros, then width, height and 1. They go into
    // guest memory because the transfer is given the region by its guest address.
    const int32_t region[6] = {0, 0, 0, kWidth, kHeight, 1};
    std::memcpy(made->machine.memory.data() + kRegion, region, sizeof region);
    // A byte pattern cut to 8 bits, so i = 2 gives 262 - 256 = 6. Filling it here also touches
    // these pages before any timing.
    for (uint64_t i = 0; i < kBytes; ++i) made->machine.memory.data()[kData + i] = static_cast<uint8_t>(i * 131);
    return made;
  }();
  return *interp;
}

// The yardstick for the texel moves: the same byte count between the same two guest ranges, with
// no tiling.
void BM_Memcpy(benchmark::State& state) {
  auto& interp = machine();
  uint8_t* memory = interp.machine.memory.data();
  for (auto _ : state) {
    std::memcpy(memory + kStorage, memory + kData, kBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

void BM_Transfer(benchmark::State& state) {
  auto& interp = machine();
  const auto direction = state.range(0) == 0 ? TexelDirection::Write : TexelDirection::Read;
  for (auto _ : state) {
    // The call's arguments go in guest registers, as a guest caller would pass them. They are set
    // on every pass, so no pass relies on what the previous call left in them.
    interp.cpu.x[0] = kTexture;
    interp.cpu.x[1] = 0;
    interp.cpu.x[2] = kRegion;
    interp.cpu.x[3] = kData;
    if (!transfer_texels(interp, direction, 0, 0)) {
      state.SkipWithError("the transfer failed");
      return;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  state.SetLabel(state.range(0) == 0 ? "tile (WriteTexels)" : "untile (ReadTexels)");
}
// Tiling is registered first, so in a full run the untiling reads back texels that the tiling
// stored.
BENCHMARK(BM_Transfer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_WindowPicture(benchmark::State& state) {
  auto& interp = machine();
  for (auto _ : state) {
    auto picture = swap_texture_pixels(interp, kTexture);
    if (!picture) {
      state.SkipWithError("the picture failed");
      return;
    }
    // Keeps the compiler from treating the picture as unused and dropping the work that made it.
    benchmark::DoNotOptimize(picture->pixels.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_WindowPicture)->Unit(benchmark::kMillisecond);

// ---- Replay beside recording ---------------------------------------------------------------------

constexpr std::string_view kSource = R"(
typedef unsigned long u64;
extern void qv_mark(void);
extern void* nvnBootstrapLoader(const char* name);
typedef void* (*GetProcAddress)(void* device, const char* name);
static char cmd[256], queue[256];

void draws(u64 count) {
  GetProcAddress get = (GetProcAddress)nvnBootstrapLoader("nvnDeviceGetProcAddress");
  void (*draw)(void*, int, int, int) = (void (*)(void*, int, int, int))get(0, "nvnCommandBufferDrawArrays");
  void (*submit)(void*, int, const u64*) = (void (*)(void*, int, const u64*))get(0, "nvnQueueSubmitCommands");
  ((void (*)(void*, void*))get(0, "nvnCommandBufferInitialize"))(cmd, 0);
  ((void (*)(void*))get(0, "nvnCommandBufferBeginRecording"))(cmd);
  qv_mark();
  for (u64 i = 0; i < count; ++i) draw(cmd, 4, (int)i, 3);
  qv_mark();
  u64 handle = ((u64 (*)(void*))get(0, "nvnCommandBufferEndRecording"))(cmd);
  qv_mark();
  submit(queue, 1, &handle);
  qv_mark();
}
)";

// Global because the host function receives only the result and the interpreter; the benchmark
// clears it before each run and reads it after.
std::vector<std::chrono::steady_clock::time_point> marks;

void mark(HleResult& r, qv::lift::Interpreter&) {
  marks.push_back(std::chrono::steady_clock::now());
  r = HleResult::Ok{0};
}

// Manual time is the replay; the label gives recording's time beside it.
void BM_ReplayBesideRecording(benchmark::State& state) {
  // Static, so the guest is built once even though the library may call this function several
  // times to settle on an iteration count.
  static const auto image = [] {
    auto module = testing::build_guest_module("nvn-replay-bench", kSource);
    if (!module) throw std::runtime_error(module.error().text());
    return load_module_dir(module->dir).value();
  }();
  HleRegistry registry = build_registry();
  registry_add(registry, "qv_mark", mark, "times the recording and the replay");
  RunOptions o;
  o.first_entry_name = "draws";
  o.first_entry = std::ranges::find(image.link.exports, "draws", &ExportSymbol::name)->address;
  // The first argument of draws(), its count: 10,000 draws are recorded.
  o.initial_x0 = 10'000;
  o.step_budget = 100'000'000;
  o.heap_bytes = 0x100000;
  double recording = 0, replay = 0;
  for (auto _ : state) {
    marks.clear();
    auto report = run_module(image, o, registry);
    // Marks 0 and 1 enclose the recording, 2 and 3 the submit. Any other count means the guest
    // stopped early, and the indexes below would not fit.
    if (!report || marks.size() != 4) {
      state.SkipWithError("the run did not reach its marks");
      return;
    }
    // The time from mark 1 to mark 2, spent ending the recording, belongs to neither figure.
    const std::chrono::duration<double> recorded = marks[1] - marks[0], replayed = marks[3] - marks[2];
    recording += recorded.count();
    replay += replayed.count();
    state.SetIterationTime(replayed.count());
  }
  // The mean per run in microseconds: 0.008 seconds over 4 runs gives 2,000.
  state.counters["record_us"] = recording / static_cast<double>(state.iterations()) * 1e6;
  state.counters["replay_us"] = replay / static_cast<double>(state.iterations()) * 1e6;
  // A ratio of totals over all runs, so below 1 means that replaying the list costs less than
  // recording it.
  state.counters["replay_per_record"] = replay / recording;
}
BENCHMARK(BM_ReplayBesideRecording)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// The cheat tools' hot paths on this process's own memory, reached the way
// the game's is (process_vm_readv/writev through an opened process):
//   - the unit record scan over a 1 GiB heap with 1 and 8 workers, beside
//     memchr over the same gigabyte;
//   - the pattern scan with its only match at the top of that heap;
//   - one live tick of 50 codes of 20 instructions, 100 freezes and 40 unit
//     cheats, one access at a time and batched as the live thread does, and
//     the interpreter's instructions per second;
//   - 50 frozen values a tick with the writer's region check, the list
//     walked every tick as it was, and kept.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>

#include <benchmark/benchmark.h>

#include "tarnwick/cheats/live_cheats.h"
#include "tarnwick/cheats/table_scan.h"
#include "tarnwick/cheats/unit_record.h"
#include "tarnwick/cheats/unit_scan.h"

namespace {

using namespace tarnwick;

constexpr size_t kGiB = size_t(1) << 30;
constexpr uint64_t kBenchHeap = 0x7800000000;  // the game's heap address, here in this process
const std::vector<std::optional<uint8_t>> kPattern{0x54, 0x57, std::nullopt, 0x21, 0x90, 0x13, 0x37, 0xC0};

// A gigabyte of noise at the heap's address with one pattern at its top.
uint8_t* heap() {
  static uint8_t* base = [] {
    void* p = mmap(reinterpret_cast<void*>(kBenchHeap), kGiB, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) std::abort();
    auto* bytes = static_cast<uint8_t*>(p);
    std::mt19937_64 noise(7);
    for (size_t i = 0; i < kGiB; i += 8) {
      const uint64_t v = noise() & 0x7F7F7F7F7F7F7F7Full;  // never the byte 0xC0 of the pattern's tail
      std::memcpy(bytes + i, &v, 8);
    }
    const uint8_t tail[] = {0x54, 0x57, 0x00, 0x21, 0x90, 0x13, 0x37, 0xC0};
    std::memcpy(bytes + kGiB - 64, tail, sizeof tail);
    return bytes;
  }();
  return base;
}

// The game: a child forked with the heap in place, as the game is another
// process than the launcher.
const GameProcess& game() {
  static const GameProcess process = [] {
    heap();
    const pid_t child = fork();
    if (child == 0) {
      for (;;) pause();
    }
    static pid_t forked = child;
    std::atexit([] { kill(forked, SIGKILL); });
    return GameProcess(qv::platform::ProcessMemory::open(uint32_t(child)));
  }();
  return process;
}

void BM_UnitScan(benchmark::State& state) {
  heap();
  const ScanOptions options{unsigned(state.range(0)), {}};
  for (auto _ : state) benchmark::DoNotOptimize(find_unit_records(game(), kBenchHeap, kBenchHeap + kGiB, options));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kGiB));
}
BENCHMARK(BM_UnitScan)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_Memchr(benchmark::State& state) {
  const uint8_t* bytes = heap();
  for (auto _ : state) benchmark::DoNotOptimize(std::memchr(bytes, 0xFF, kGiB));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kGiB));
}
BENCHMARK(BM_Memchr)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_PatternScanMatchAtTop(benchmark::State& state) {
  heap();
  const ScanOptions options{unsigned(state.range(0)), {}};
  ProcessScanMemory memory(game());
  for (auto _ : state) {
    const auto found = find_pattern(memory, kPattern, kBenchHeap, kBenchHeap + kGiB, options);
    if (found != kBenchHeap + kGiB - 64) state.SkipWithError("pattern not found at the top");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kGiB));
}
BENCHMARK(BM_PatternScanMatchAtTop)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// A code of 20 instructions: loads, arithmetic, a condition that holds,
// stores and loads at its own place in the heap.
CheatCode twenty_instructions(uint32_t n) {
  const uint32_t at = 0x30000 + n * 16;
  return {"c",
          {0x40010000, 0, n,  0x40020000, 0, 3,  0x94111100, 5,  0x98212000, 0x94311100, 7,
           0x98412000, 0x98121000, 0x94211100, 1, 0x98312000, 0x98432000,
           0x14160000, 0x100 + n * 8, 0xFFFFFFFF, 0x04100000, at, n, 0x20000000,
           0x04100000, at + 4, n,  0xA4100410, at + 8,  0x94111100, 1,  0x98121000,
           0x54130000, at,  0x98434000,  0x04100000, at + 12, 7},
          false};
}

struct Tick {
  LiveCheats live;
  std::unique_ptr<LiveCheatsLoop> loop;
  std::unique_ptr<GameMemory> codes, units;
  CheatTarget target;
  explicit Tick(bool batched) {
    for (uint32_t i = 0; i < 50; ++i) live.codes.push_back(twenty_instructions(i));
    for (uint32_t i = 0; i < 100; ++i) live.freezes.push_back({kBenchHeap + 0x10000 + i * 16, {1, 2, 3, 4}});
    for (uint32_t i = 0; i < 40; ++i) {
      uint8_t r[kUnitRecordSize] = {5, 10, 15, 20, 25};
      r[kUnitMaxHp] = 30;
      r[kUnitLevel] = 5;
      const uint64_t at = kBenchHeap + 0x20000 + i * 64;
      if (!game().memory().write(at, r, sizeof r)) std::abort();
      live.unit_cheats.push_back({at, true, true, i % 2 == 0});
    }
    loop = std::make_unique<LiveCheatsLoop>(LiveCheatsEnv{
        .keys = [] { return KeyMask(0); },
        .sleep = [](std::chrono::milliseconds) {},
        .now = [] { return std::chrono::steady_clock::time_point{}; },
    });
    if (batched) {
      codes = std::make_unique<BatchedGameMemory>(game(), true);
      units = std::make_unique<BatchedGameMemory>(game(), false);
    } else {
      codes = std::make_unique<ProcessGameMemory>(game(), true);
      units = std::make_unique<ProcessGameMemory>(game(), false);
    }
    target = {1, codes.get(), units.get()};
  }
};

// Arg 0: each read and write a system call of its own; 1: the live thread's
// batches (pages read once a tick, writes sent together).
void BM_LiveTick(benchmark::State& state) {
  Tick t(state.range(0) != 0);
  auto freezes = t.live.freezes;
  auto units = t.live.unit_cheats;
  t.loop->tick(t.live, &t.target);  // the first tick sees the game and empties the lists
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::lock_guard lock(t.live.mutex);
      t.live.freezes = freezes;
      t.live.unit_cheats = units;
    }
    state.ResumeTiming();
    t.loop->tick(t.live, &t.target);
  }
}
BENCHMARK(BM_LiveTick)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// 50 frozen values a tick, each write checked against the game's writable
// regions as the live thread does. Arg 0: the region list walked again every
// tick, as the writer did (an age limit of 0: the list is stale at a tick's
// first write, 16 ms after the last); 1: the list kept, walked on a miss or
// every two seconds.
void BM_FrozenValuesTick(benchmark::State& state) {
  game();  // the child with the heap
  static std::atomic<int64_t> ticks{0};
  RegionListPolicy policy{.clock = [] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(16) * ticks.load()); }};
  if (state.range(0) == 0) policy.max_age = policy.miss_gap = std::chrono::milliseconds(0);
  const GameProcess process(qv::platform::ProcessMemory::open(game().pid()), policy);
  LiveCheats live;
  for (uint32_t i = 0; i < 50; ++i) live.freezes.push_back({kBenchHeap + 0x40000 + i * 16, {1, 2, 3, 4}});
  LiveCheatsLoop loop(LiveCheatsEnv{.keys = [] { return KeyMask(0); },
                                    .sleep = [](std::chrono::milliseconds) {},
                                    .now = [] { return std::chrono::steady_clock::time_point{}; }});
  const auto freezes = live.freezes;
  const auto tick = [&] {
    BatchedGameMemory codes(process, true), units(process, false);
    const CheatTarget target{process.serial(), &codes, &units};
    loop.tick(live, &target);
    ticks.fetch_add(1);
  };
  tick();  // the first tick sees the game and empties the lists
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::lock_guard lock(live.mutex);
      live.freezes = freezes;
    }
    state.ResumeTiming();
    tick();
  }
  state.counters["walks/tick"] = benchmark::Counter(double(process.region_walks()) / double(state.iterations() + 1));
}
BENCHMARK(BM_FrozenValuesTick)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Registers only: a loop of arithmetic counted in executed instructions.
void BM_Interpreter(benchmark::State& state) {
  CheatVm vm;
  const std::vector<uint32_t> words{0x30000000, 100000, 0x98111000, 0x94211100, 3, 0x98321000, 0x31000000};
  ProcessGameMemory memory(game(), true);
  uint64_t steps = 0;
  for (auto _ : state) steps += run_cheat_code(vm, words, 0, memory);
  state.SetItemsProcessed(int64_t(steps));
}
BENCHMARK(BM_Interpreter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

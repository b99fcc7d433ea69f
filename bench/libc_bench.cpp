// Guest loops calling memcpy (16 B, 64 KiB) and strlen (32 B, 4 KiB) through
// the C library handlers, beside a loop of empty host calls, and the host's
// own memmove and strlen on the same sizes. Each guest benchmark is one whole
// run (start-up included) of a kit-built module; items are calls.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qv-boot/hle/registry.h"
#include "qv-boot/run/run.h"
#include "tests/support/guest/guest_module.h"

namespace {

using namespace qv;
using namespace qv::boot;

// The handler the run's registry serves `name` with, looked up once outside the timed loops.
HleHandler served(std::string_view name) { return registry_lookup(build_registry(), name)->handler; }

constexpr std::string_view kSource = R"(
typedef unsigned long size_t;
void *memcpy(void *, const void *, size_t);
size_t strlen(const char *);
void host_tick(void);

static char a[65536], b[65536], text[4097];
static volatile size_t sink;

static void fill_text(size_t n) {
  for (size_t i = 0; i < n; ++i) text[i] = 'a' + i % 26;
  text[n] = 0;
}

static void copy_loop(long n, size_t bytes) { for (long i = 0; i < n; ++i) memcpy(a, b, bytes); }
static void strlen_loop(long n, size_t length) {
  fill_text(length);
  for (long i = 0; i < n; ++i) sink = strlen(text);
}
void copy_16(long n) { copy_loop(n, 16); }
void copy_65536(long n) { copy_loop(n, 65536); }
void strlen_32(long n) { strlen_loop(n, 32); }
void strlen_4096(long n) { strlen_loop(n, 4096); }
void empty_loop(long n) { for (long i = 0; i < n; ++i) host_tick(); }
)";

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "libc_bench: %s\n", why.c_str());
  std::exit(1);
}

struct Fixture {
  ModuleImage image;
  HleRegistry registry = build_registry();
};

Fixture& fixture() {
  static Fixture f = [] {
    Fixture f;
    auto module = testing::build_guest_module("libc-bench", kSource, {.cflags = {"-fno-builtin"}});
    if (!module) die(module.error().text());
    auto image = load_module_dir(module->dir);
    if (!image) die(image.error().text());
    f.image = std::move(*image);
    registry_add(f.registry, "host_tick", hle_return_zero, "returns");
    return f;
  }();
  return f;
}

// One run of `entry`(calls), whose calls each handle `size` bytes.
void guest_loop(benchmark::State& state, const std::string& entry, int64_t calls, int64_t size) {
  Fixture& f = fixture();
  const auto e = std::ranges::find(f.image.link.exports, entry, &ExportSymbol::name);
  if (e == f.image.link.exports.end()) die(entry);
  RunOptions options;
  options.first_entry_name = entry;
  options.first_entry = e->address;
  options.initial_x0 = static_cast<uint64_t>(calls);
  options.step_budget = UINT64_MAX;
  options.heap_bytes = 0x100000;
  for (auto _ : state) {
    auto report = run_module(f.image, options, f.registry);
    if (!report || !std::holds_alternative<stops::EntryReturned>(report->stop))
      die(report ? stop_reason_text(report->stop) : report.error().text());
  }
  state.SetItemsProcessed(state.iterations() * calls);
  if (size) state.SetBytesProcessed(state.iterations() * calls * size);
}

void BM_GuestEmptyCall(benchmark::State& state) { guest_loop(state, "empty_loop", 200'000, 0); }
void BM_GuestMemcpy(benchmark::State& state) {
  const int64_t size = state.range(0);
  guest_loop(state, fmt::format("copy_{}", size), size > 4096 ? 20'000 : 200'000, size);
}
void BM_GuestStrlen(benchmark::State& state) {
  const int64_t size = state.range(0);
  guest_loop(state, fmt::format("strlen_{}", size), size > 64 ? 50'000 : 200'000, size);
}

// The handler alone, called as the run driver calls it, on one interpreter.
void handler_loop(benchmark::State& state, HleHandler handler, uint64_t x0, uint64_t x1, uint64_t x2, int64_t size) {
  auto interp = lift::Interpreter::create(0x100000);
  if (!interp) die(interp.error().text());
  qv::boot::own_host(*interp);
  std::memset(interp->machine.memory.data() + 0x1000, 'a', 0x10000);
  interp->machine.memory.data()[0x1000 + size] = 0;
  HleResult result;
  for (auto _ : state) {
    interp->cpu.x[0] = x0;
    interp->cpu.x[1] = x1;
    interp->cpu.x[2] = x2;
    handler(result, *interp);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * size);
}

void BM_HandlerMemcpy(benchmark::State& state) {
  const int64_t size = state.range(0);
  handler_loop(state, served("memcpy"), 0x40000, 0x1000, static_cast<uint64_t>(size), size);
}
void BM_HandlerStrlen(benchmark::State& state) {
  const int64_t size = state.range(0);
  handler_loop(state, served("strlen"), 0x1000, 0, 0, size);
}

void BM_HostMemmove(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<char> a(size), b(size, 'x');
  for (auto _ : state) {
    std::memmove(a.data(), b.data(), size);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void BM_HostStrlen(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<char> text(size + 1, 'a');
  text[size] = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(text.data());
    benchmark::DoNotOptimize(std::strlen(text.data()));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// The handler's strlen beside the host's in one run: each iteration times a batch of handler
// calls on a 32-byte string in guest memory and a batch of host strlen calls on the same bytes.
// host_ratio is the host's time over the handler's (1: as fast as the host).
void BM_StrlenHandlerBesideHost(benchmark::State& state) {
  constexpr int kBatch = 4096;
  constexpr uint64_t kText = 0x1000, kLength = 32;
  const HleHandler handler = served("strlen");
  auto interp = lift::Interpreter::create(0x100000);
  if (!interp) die(interp.error().text());
  qv::boot::own_host(*interp);
  char* text = reinterpret_cast<char*>(interp->machine.memory.data() + kText);
  std::memset(text, 'a', kLength);
  text[kLength] = 0;
  HleResult result;
  std::chrono::duration<double> in_handler{}, in_host{};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      interp->cpu.x[0] = kText;
      handler(result, *interp);
      benchmark::DoNotOptimize(result);
    }
    auto middle = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      benchmark::DoNotOptimize(text);
      benchmark::DoNotOptimize(std::strlen(text));
    }
    in_handler += middle - start;
    in_host += std::chrono::steady_clock::now() - middle;
  }
  const double calls = static_cast<double>(state.iterations()) * kBatch;
  state.counters["handler_ns"] = in_handler.count() * 1e9 / calls;
  state.counters["host_ns"] = in_host.count() * 1e9 / calls;
  state.counters["host_ratio"] = in_host.count() / in_handler.count();
}

BENCHMARK(BM_StrlenHandlerBesideHost);
BENCHMARK(BM_GuestEmptyCall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuestMemcpy)->Arg(16)->Arg(65536)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandlerMemcpy)->Arg(16)->Arg(65536);
BENCHMARK(BM_HostMemmove)->Arg(16)->Arg(65536);
BENCHMARK(BM_GuestStrlen)->Arg(32)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandlerStrlen)->Arg(32)->Arg(4096);
BENCHMARK(BM_HostStrlen)->Arg(32)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();

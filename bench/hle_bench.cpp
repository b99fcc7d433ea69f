// Host-call lookups: a name search in a registry of the full run's size
// (about 560 exact names and 150 prefixes) against a call through a bound slot.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "qv-boot/hle/host_state.h"
#include "qv-boot/hle/registry.h"

namespace {

using namespace qv::boot;

constexpr const char* kExact = "_ZN2nn3hid300GetNpadStateEPNS0_300E";
constexpr const char* kPrefixed = "nvn:nvnFamily77SetDepthBias";
constexpr const char* kMissing = "_ZN2nn3hid300GetNpadStateEPNS0_300X";
constexpr const char* kBesidePrefix = "nvn:nvnFamily77SeqDepthBias";

// The run's registry grown to about 560 exact names and 150 prefixes, the two
// names the benchmarks find among them.
const HleRegistry& sized_registry() {
  static const HleRegistry registry = [] {
    HleRegistry r = build_registry();
    registry_add(r, kExact, hle_return_zero, "bench");
    registry_add_prefix(r, "nvn:nvnFamily77Set", hle_return_zero, "bench");
    for (int i = 0; r.exact.size() < 560; ++i)
      registry_add(r, fmt::format("_ZN2nn3hid{}GetNpadStateEPNS0_{}F", i, i), hle_return_zero, "bench");
    for (int i = 0; r.prefixes.size() < 150; ++i)
      registry_add_prefix(r, fmt::format("nvn:nvnFamily{}Get", i), hle_return_zero, "bench");
    return r;
  }();
  return registry;
}

void BM_LookupExactHit(benchmark::State& state) {
  const auto& r = sized_registry();
  if (!registry_lookup(r, kExact)) state.SkipWithError("the exact name is not registered");
  for (auto _ : state) benchmark::DoNotOptimize(registry_lookup(r, kExact));
}
BENCHMARK(BM_LookupExactHit);

void BM_LookupPrefixHit(benchmark::State& state) {
  const auto& r = sized_registry();
  if (!registry_lookup(r, kPrefixed)) state.SkipWithError("the prefix is not registered");
  for (auto _ : state) benchmark::DoNotOptimize(registry_lookup(r, kPrefixed));
}
BENCHMARK(BM_LookupPrefixHit);

// A name nothing serves: the exact search and every prefix are tried.
void BM_LookupMiss(benchmark::State& state) {
  const auto& r = sized_registry();
  for (auto _ : state) benchmark::DoNotOptimize(registry_lookup(r, kMissing));
}
BENCHMARK(BM_LookupMiss);

// A name that starts like a registered prefix but matches none: the prefix search's miss.
void BM_LookupMissBesideAPrefix(benchmark::State& state) {
  const auto& r = sized_registry();
  if (registry_lookup(r, kBesidePrefix)) state.SkipWithError("the name beside the prefix is served");
  for (auto _ : state) benchmark::DoNotOptimize(registry_lookup(r, kBesidePrefix));
}
BENCHMARK(BM_LookupMissBesideAPrefix);

// What the dispatch loop pays per host call once the slot is bound: fetch and call.
void BM_CallThroughSlot(benchmark::State& state) {
  HleSlotCache cache(sized_registry());
  cache.bind(kExact);
  const uint32_t slot = cache.bind(kPrefixed);
  auto interp = qv::lift::Interpreter::create(0x1000);
  if (!interp || !cache.lookup(slot)) {
    state.SkipWithError("no interpreter or no handler behind the slot");
    return;
  }
  qv::boot::own_host(*interp);
  HleResult result;
  for (auto _ : state) {
    cache.lookup(slot)->handler(result, *interp);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_CallThroughSlot);

}  // namespace

BENCHMARK_MAIN();

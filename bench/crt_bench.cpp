// The math handlers beside direct calls of the same musl functions, on the
// same inputs (the handler reads them from v0, v1 and x0 as a guest call
// leaves them); a counter shows any allocation per call. __hash_memory on
// 1 KiB of guest memory beside cityhash64 on the same bytes.

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "qv-boot/crt/hash.h"
#include "qv-boot/crt/libm.h"
#include "qv-boot/hle/host_state.h"
#include "qv-boot/hle/registry.h"

#if QV_HAVE_MUSL_MATH

namespace {
// Counts calls of the replaced operator new below across the whole program; handler_loop takes the
// difference over its run. The namespace closes right after because a replacement operator new
// must be at global scope.
std::atomic<uint64_t> allocations{0};
}  // namespace

void* operator new(size_t n) {
  // Relaxed order is enough, since only the total matters and nothing else is synchronised through
  // it.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which operator new must not do on success, so a request for 0 bytes
  // asks for 1.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The replaced operator new above allocates with malloc, so free is its match;
// gcc cannot see that through the replacement.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
// The compiler may call this sized form instead of the plain one, so both must hand the block to
// free.
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

extern "C" {
// One list per signature, each expanded twice: with DECL_ to declare the musl function and with
// REG_ to register its two benchmarks. A name added here therefore needs both a qv_musl_ function
// and a handler in libm.
#define QV_BENCH_F1(X)                                                                                            \
  X(cosf) X(sinf) X(tanf) X(acosf) X(asinf) X(atanf) X(sqrtf) X(fabsf) X(floorf) X(ceilf) X(truncf) X(roundf)      \
  X(rintf) X(expf) X(logf) X(log2f) X(log10f) X(cbrtf) X(exp2f) X(sinhf) X(coshf) X(tanhf) X(asinhf) X(acoshf)    \
  X(atanhf) X(expm1f) X(log1pf) X(logbf) X(erff) X(erfcf) X(tgammaf) X(lgammaf) X(j0f) X(j1f) X(y0f) X(y1f)
#define QV_BENCH_F2(X) X(powf) X(atan2f) X(fmodf) X(copysignf) X(hypotf) X(remainderf) X(nextafterf)
// The D lists take doubles, and their handlers run through double_handler_loop.
#define QV_BENCH_D1(X)                                                                                            \
  X(cos) X(sin) X(tan) X(acos) X(asin) X(atan) X(sqrt) X(fabs) X(floor) X(ceil) X(trunc) X(round) X(exp) X(exp2)   \
  X(log) X(log2) X(log10)
#define QV_BENCH_D2(X) X(pow) X(fmod) X(atan2)
// DECL_F1(cosf) becomes float qv_musl_cosf(float);
#define DECL_F1(f) float qv_musl_##f(float);
#define DECL_F2(f) float qv_musl_##f(float, float);
#define DECL_D1(f) double qv_musl_##f(double);
#define DECL_D2(f) double qv_musl_##f(double, double);
// Expanded inside extern "C", so that the names are unmangled and match the C objects at link
// time.
QV_BENCH_F1(DECL_F1)
QV_BENCH_F2(DECL_F2)
QV_BENCH_D1(DECL_D1)
QV_BENCH_D2(DECL_D2)
float qv_musl_jnf(int, float);
// These signatures fit none of the four lists, so they are declared by hand and get their rows
// from the table in register_all.
float qv_musl_ynf(int, float);
float qv_musl_fmaf(float, float, float);
float qv_musl_scalbnf(float, int);
int qv_musl_ilogbf(float);
float qv_musl_frexpf(float, int*);
float qv_musl_modff(float, float*);
float qv_musl_remquof(float, float, int*);
}

namespace {

using namespace qv;
using namespace qv::boot;

constexpr size_t kInputs = 64;

// Inputs of ordinary size, so the common paths are the ones measured.
const std::array<float, kInputs>& float_inputs() {
  static const auto values = [] {
    std::array<float, kInputs> v{};
    // i % 23 repeats the main steps and 0.001 * i keeps the repeats apart. The values run from
    // 0.05 at i = 0 to about 8.235 at i = 45 (0.05 + 0.37 * 22 + 0.045).
    for (size_t i = 0; i < kInputs; ++i) v[i] = 0.05f + 0.37f * static_cast<float>(i % 23) + 0.001f * i;
    return v;
  }();
  return values;
}

// Plays the part of a guest call: fills the argument registers, runs the handler and keeps the
// result register alive. The registers are filled on each pass because the result is left in v0,
// over the first argument.
void handler_loop(benchmark::State& state, HleHandler handler) {
  auto interp = lift::Interpreter::create(0x10000).value();
  qv::boot::own_host(interp);
  const auto& in = float_inputs();
  size_t i = 0;
  // Read after the interpreter is set up, so its allocations are not counted. 2,000 more
  // allocations over 1,000 calls would show as 2.
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    // The second argument is taken 7 places on, wrapping at 64, so x and y differ. The direct loop
    // picks the same pairs.
    const float x = in[i % kInputs], y = in[(i + 7) % kInputs];
    // The float's bits go in the low 32 bits with zeros above: 1.0f is stored as 0x3F800000.
    interp.cpu.v[0] = {std::bit_cast<uint32_t>(x), 0};
    interp.cpu.v[1] = {std::bit_cast<uint32_t>(y), 0};
    interp.cpu.x[0] = 2;  // the order of jnf and ynf, the exponent of ldexpf, the out address of frexpf...
    HleResult result;
    handler(result, interp);
    benchmark::DoNotOptimize(interp.cpu.v[0]);
    benchmark::DoNotOptimize(result);
    ++i;
  }
  state.counters["allocs/call"] = benchmark::Counter(static_cast<double>(allocations.load() - before) / state.iterations());
}

// Double handlers read d0 and d1: the same inputs widened.
void double_handler_loop(benchmark::State& state, HleHandler handler) {
  auto interp = lift::Interpreter::create(0x10000).value();
  qv::boot::own_host(interp);
  const auto& in = float_inputs();
  size_t i = 0;
  for (auto _ : state) {
    // A double fills the whole low 64 bits: 1.0 is stored as 0x3FF0000000000000.
    interp.cpu.v[0] = {std::bit_cast<uint64_t>(static_cast<double>(in[i % kInputs])), 0};
    interp.cpu.v[1] = {std::bit_cast<uint64_t>(static_cast<double>(in[(i + 7) % kInputs])), 0};
    HleResult result;
    handler(result, interp);
    benchmark::DoNotOptimize(interp.cpu.v[0]);
    benchmark::DoNotOptimize(result);
    ++i;
  }
}

// A template, so that a lambda passed in can be inlined and little but the musl call itself is
// timed. Both inputs are always handed over; lambdas for one-argument functions ignore the second.
template <typename Call>
void direct_loop(benchmark::State& state, Call call) {
  const auto& in = float_inputs();
  size_t i = 0;
  for (auto _ : state) {
    auto r = call(in[i % kInputs], in[(i + 7) % kInputs]);
    benchmark::DoNotOptimize(r);
    ++i;
  }
}

// Out parameters for the direct calls below. They are at namespace scope so that the lambdas need
// no capture and can still convert to plain function pointers.
int out_int;
float out_float;

// Called from main before the benchmarks run. Registration is done at run time because the names
// come from the lists above.
void register_all() {
// REG_F1(cosf) registers handler/cosf on libm::cosf_handler and direct/cosf on qv_musl_cosf, so
// the pair stands side by side in the output.
#define REG_F1(f)                                                                                         \
  benchmark::RegisterBenchmark("handler/" #f, handler_loop, libm::f##_handler);                           \
  benchmark::RegisterBenchmark("direct/" #f, [](benchmark::State& s) {                                    \
    direct_loop(s, [](float x, float) { return qv_musl_##f(x); });                                        \
  });
#define REG_F2(f)                                                                                         \
  benchmark::RegisterBenchmark("handler/" #f, handler_loop, libm::f##_handler);                           \
  benchmark::RegisterBenchmark("direct/" #f, [](benchmark::State& s) {                                    \
    direct_loop(s, [](float x, float y) { return qv_musl_##f(x, y); });                                   \
  });
// The float input is widened inside the direct call, just as double_handler_loop widens it, so
// both sides compute on the same double.
#define REG_D1(f)                                                                                         \
  benchmark::RegisterBenchmark("handler/" #f, double_handler_loop, libm::f##_handler);                    \
  benchmark::RegisterBenchmark("direct/" #f, [](benchmark::State& s) {                                    \
    direct_loop(s, [](float x, float) { return qv_musl_##f(static_cast<double>(x)); });                  \
  });
#define REG_D2(f)                                                                                         \
  benchmark::RegisterBenchmark("handler/" #f, double_handler_loop, libm::f##_handler);                    \
  benchmark::RegisterBenchmark("direct/" #f, [](benchmark::State& s) {                                    \
    direct_loop(s, [](float x, float y) { return qv_musl_##f(static_cast<double>(x), static_cast<double>(y)); }); \
  });
  QV_BENCH_F1(REG_F1)
  QV_BENCH_F2(REG_F2)
  QV_BENCH_D1(REG_D1)
  QV_BENCH_D2(REG_D2)
  // The rest of the rows, each beside its own direct call.
  struct Other {
    const char* name;
    HleHandler handler;
    // Null when there is no direct call to set beside the handler; then only the handler row is
    // registered.
    float (*direct)(float, float);
  };
  // The fixed 2 in jnf, ynf and ldexpf is the same 2 that handler_loop puts in x0; change one and
  // the pairs no longer do the same work. ldexpf stands beside scalbnf, which gives the same
  // result for binary floats.
  static const Other others[] = {
      {"jnf", libm::jnf_handler, [](float x, float) { return qv_musl_jnf(2, x); }},
      {"ynf", libm::ynf_handler, [](float x, float) { return qv_musl_ynf(2, x); }},
      {"fmaf", libm::fmaf_handler, [](float x, float y) { return qv_musl_fmaf(x, y, x); }},
      {"ldexpf", libm::ldexpf_handler, [](float x, float) { return qv_musl_scalbnf(x, 2); }},
      {"ilogbf", libm::ilogbf_handler, [](float x, float) { return static_cast<float>(qv_musl_ilogbf(x)); }},
      {"frexpf", libm::frexpf_handler, [](float x, float) { return qv_musl_frexpf(x, &out_int); }},
      {"modff", libm::modff_handler, [](float x, float) { return qv_musl_modff(x, &out_float); }},
      {"remquof", libm::remquof_handler, [](float x, float y) { return qv_musl_remquof(x, y, &out_int); }},
      {"fmaxf", libm::fmaxf_handler, nullptr},
      {"fminf", libm::fminf_handler, nullptr},
      {"fdimf", libm::fdimf_handler, nullptr},
      {"nanf", libm::nanf_handler, nullptr},
  };
  for (const auto& o : others) {
    benchmark::RegisterBenchmark(fmt::format("handler/{}", o.name).c_str(), handler_loop, o.handler);
    // These go through a function pointer, so direct_loop is instantiated on the pointer type and
    // one copy serves all rows. The direct figures here can include an indirect call that the
    // lambdas of the macros avoid.
    if (o.direct) benchmark::RegisterBenchmark(fmt::format("direct/{}", o.name).c_str(), direct_loop<float (*)(float, float)>, o.direct);
  }
}

void hash_memory_1k(benchmark::State& state) {
  HleRegistry registry = build_registry();
  // The mangled form of std::__1::__hash_memory(void const*, unsigned long). The lookup is done
  // once here, outside the loop, and its result is used unchecked, so the name must be in the
  // registry.
  const HleHandler handler = registry_lookup(registry, "_ZNSt3__113__hash_memoryEPKvm")->handler;
  auto interp = lift::Interpreter::create(0x10000).value();
  qv::boot::own_host(interp);
  // Byte i is i * 131 modulo 256, so i = 2 gives 262 - 256 = 6. cityhash64_1k uses the same
  // formula, and the two must stay alike for the figures to compare. The bytes end at 0x1400, well
  // inside the 0x10000 of guest memory.
  for (size_t i = 0; i < 1024; ++i) interp.machine.memory.data()[0x1000 + i] = static_cast<uint8_t>(i * 131);
  for (auto _ : state) {
    // On AArch64 x0 holds the first argument and also the result, so the address is set again
    // before each call.
    interp.cpu.x[0] = 0x1000;
    interp.cpu.x[1] = 1024;
    HleResult result;
    handler(result, interp);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(hash_memory_1k);

void cityhash64_1k(benchmark::State& state) {
  std::array<uint8_t, 1024> bytes;
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131);
  for (auto _ : state) benchmark::DoNotOptimize(cityhash64(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(cityhash64_1k);

}  // namespace

int main(int argc, char** argv) {
  // The rows from the lists have to be registered before the run starts, which is why there is a
  // main here in place of BENCHMARK_MAIN. The two hash benchmarks registered themselves before
  // main.
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}

#else

int main() { return 0; }  // a build without musl's math objects has nothing to measure

#endif

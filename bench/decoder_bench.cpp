// A64 decoder throughput on a large real AArch64 text (the cross toolchain's libc .text), side by
// side with capstone disassembling the same words without detail; and the exhaustive sweep of
// all 2^32 words, which checks that every word decodes to a kind without a crash.
//
//   build/bench/decoder_bench --benchmark_filter=Text          (the comparison)
//   build/bench/decoder_bench --benchmark_filter=EveryWord     (the sweep, about a minute)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/aarch64_libc.h"
#include "qv-core/bytes.h"
#include "qv-lift/decoder.h"

#ifdef QV_HAVE_CAPSTONE
#include <capstone/capstone.h>
#endif

namespace {

// The words of the library's .text, or an error.
qv::Result<std::vector<uint32_t>> libc_text_words() {
  const qv::bench::Aarch64Libc lib = QV_TRY(qv::bench::load_aarch64_libc());
  const qv::ByteSpan text = qv::ByteSpan(lib.file).subspan(lib.text.offset, lib.text.size);
  std::vector<uint32_t> words(text.size() / 4);
  for (size_t w = 0; w < words.size(); ++w) words[w] = qv::load_le<uint32_t>(text.data() + 4 * w);
  return words;
}

const qv::Result<std::vector<uint32_t>>& libc_text() {
  static const auto words = libc_text_words();
  return words;
}

void BM_DecodeA64_LibcText(benchmark::State& state) {
  const auto& words = libc_text();
  if (!words) return state.SkipWithError(words.error().text().c_str());
  uint64_t defined = 0;
  for (auto _ : state) {
    defined = 0;
    uint64_t pc = 0;
    for (uint32_t w : *words) {
      const qv::lift::Instruction i = qv::lift::decode_a64(w, pc);
      benchmark::DoNotOptimize(i);
      defined += i.kind != qv::lift::Kind::Unsupported && i.kind != qv::lift::Kind::Unallocated;
      pc += 4;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * words->size()));
  state.counters["words"] = static_cast<double>(words->size());
  state.counters["decoded"] = static_cast<double>(defined);
}
BENCHMARK(BM_DecodeA64_LibcText)->Unit(benchmark::kMillisecond);

#ifdef QV_HAVE_CAPSTONE
void BM_Capstone_LibcText(benchmark::State& state) {
  const auto& words = libc_text();
  if (!words) return state.SkipWithError(words.error().text().c_str());
  csh cs = 0;
  if (cs_open(CS_ARCH_ARM64, CS_MODE_ARM, &cs) != CS_ERR_OK) return state.SkipWithError("capstone did not open");
  cs_option(cs, CS_OPT_DETAIL, CS_OPT_OFF);
  cs_insn* insn = cs_malloc(cs);
  uint64_t valid = 0;
  for (auto _ : state) {
    valid = 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(words->data());
    for (size_t w = 0; w < words->size(); ++w) {
      const uint8_t* code = bytes + 4 * w;
      size_t size = 4;
      uint64_t address = 4 * w;
      valid += cs_disasm_iter(cs, &code, &size, &address, insn);
    }
    benchmark::DoNotOptimize(valid);
  }
  cs_free(insn, 1);
  cs_close(&cs);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * words->size()));
  state.counters["valid"] = static_cast<double>(valid);
}
BENCHMARK(BM_Capstone_LibcText)->Unit(benchmark::kMillisecond);
#endif

// Every 32-bit word once: a crash, a "no instruction" kind or a lost raw word aborts the run.
void BM_DecodeA64_EveryWord(benchmark::State& state) {
  for (auto _ : state) {
    uint64_t defined = 0;
    for (uint64_t n = 0; n <= 0xFFFFFFFFu; ++n) {
      const auto w = static_cast<uint32_t>(n);
      const qv::lift::Instruction i = qv::lift::decode_a64(w, 0x100000);
      const auto kind = static_cast<int>(i.kind);
      const bool raw = i.kind == qv::lift::Kind::Unsupported || i.kind == qv::lift::Kind::Unallocated;
      if (kind >= qv::lift::kKindCount || (raw && i.word != w)) {
        std::fprintf(stderr, "word %#010x decoded to kind %d\n", w, kind);
        std::abort();
      }
      defined += !raw;
    }
    state.counters["decoded"] = static_cast<double>(defined);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) << 32);
}
BENCHMARK(BM_DecodeA64_EveryWord)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();

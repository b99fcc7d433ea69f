// Differential check of decode_a64 against independent disassemblers: every random word that we
// decode as a defined instruction must be valid to capstone or, where capstone's older tables
// lack the extension (LSE, RCpc, pointer authentication, SB), to llvm-mc-14. No exception is
// needed: where the two disassemblers accept a word with reserved fields set (SMULH with Ra not
// 31, exclusives with stray Rs or Rt2) the decoder is the stricter one and refuses it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "decoder_fields.h"
#include "qv-lift/decoder.h"

#ifdef QV_HAVE_CAPSTONE
#include <capstone/capstone.h>
#endif

namespace {

using namespace qv::lift;

bool defined(Kind k) { return k != Kind::Unsupported && k != Kind::Unallocated; }

// Indices (into `words`) of the words llvm-mc-14 refuses; nullopt when it could not be run.
std::optional<std::vector<size_t>> llvm_refused(const std::vector<uint32_t>& words) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(QV_BINARY_DIR) / "decoder_oracle";
  fs::create_directories(dir);
  {
    std::ofstream in(dir / "words.txt");
    for (uint32_t w : words)
      in << fmt::format("{:#04x} {:#04x} {:#04x} {:#04x}\n", w & 0xFF, (w >> 8) & 0xFF, (w >> 16) & 0xFF, w >> 24);
  }
  const std::string cmd = fmt::format(
      "llvm-mc-14 -triple=aarch64 -mattr=+v8.5a,+lse,+rcpc,+sb,+ccpp,+ccdp,+crc,+neon,+fp-armv8 --disassemble"
      " < '{0}/words.txt' > '{0}/out.txt' 2> '{0}/err.txt'",
      dir.string());
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::ifstream err(dir / "err.txt");
  const std::regex invalid(R"(^<stdin>:(\d+):\d+: warning: invalid instruction encoding)");
  std::vector<size_t> refused;
  std::string line;
  std::smatch m;
  while (std::getline(err, line))
    if (std::regex_search(line, m, invalid)) refused.push_back(std::stoul(m[1]) - 1);
  return refused;
}

TEST(DecoderOracle, DefinedWordsAreValidToAnIndependentDisassembler) {
#ifndef QV_HAVE_CAPSTONE
  GTEST_SKIP() << "capstone missing";
#else
  if (std::system("llvm-mc-14 --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "llvm-mc-14 missing";
  csh cs = 0;
  ASSERT_EQ(cs_open(CS_ARCH_ARM64, CS_MODE_ARM, &cs), CS_ERR_OK);
  cs_insn* insn = cs_malloc(cs);

  std::mt19937 rng(0x5EED0A64);
  constexpr int kWords = 4'000'000;
  std::vector<uint32_t> capstone_refused;
  int decoded = 0;
  for (int n = 0; n < kWords; ++n) {
    const uint32_t w = rng();
    if (!defined(decode_a64(w, 0x100000).kind)) continue;
    ++decoded;
    const uint8_t bytes[4] = {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
    const uint8_t* code = bytes;
    size_t size = 4;
    uint64_t address = 0x100000;
    if (!cs_disasm_iter(cs, &code, &size, &address, insn)) capstone_refused.push_back(w);
  }
  cs_free(insn, 1);
  cs_close(&cs);
  ASSERT_GT(decoded, kWords / 10) << "too few random words decode; the generator is broken";

  // A word both refuse (a bitfield with sf != N) closes the list, so a harness that silently
  // accepts everything fails here.
  constexpr uint32_t kUndefined = 0x93042C20;
  capstone_refused.push_back(kUndefined);
  const auto refused = llvm_refused(capstone_refused);
  ASSERT_TRUE(refused) << "llvm-mc-14 did not run";
  ASSERT_FALSE(refused->empty());
  EXPECT_EQ(refused->back(), capstone_refused.size() - 1) << "llvm-mc-14 accepted an undefined word";
  std::vector<std::string> failures;
  for (size_t index : *refused) {
    const uint32_t w = capstone_refused.at(index);
    if (w != kUndefined)
      failures.push_back(fmt::format("{:#010x} {}", w, qv::lift::testing::describe(decode_a64(w, 0x100000))));
  }
  std::string sample;
  for (size_t i = 0; i < failures.size() && i < 40; ++i) sample += failures[i] + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << decoded
                                << " decoded words are invalid to both disassemblers, for example:\n"
                                << sample;
#endif
}

}  // namespace

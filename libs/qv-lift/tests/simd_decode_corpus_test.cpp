// Words assembled by llvm-mc-14 (tests/tools/gen_simd_corpus.py) and the record each must decode to.

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv-lift/simd_decode.h"

namespace qv::lift {
namespace {

// The lane is printed inside the shape by struct_shape_text, as in "Lane(3)". Doubled braces in
// the format string are fmt's escape for literal ones.
std::string mem_text(const SimdMem& m) {
  return fmt::format(
      "SimdMem {{ q: {}, load: {}, shape: {}, post: {}, post_value: {}, rt: {}, rn: {}, regs: {}, "
      "selem: {}, esize: {} }}",
      m.q, m.load, struct_shape_text(m.shape, m.lane), m.post, m.post_value, m.rt, m.rn, m.regs,
      m.selem, m.esize);
}

std::string decoded_text(std::uint32_t word) {
  const SimdDecode d = decode_simd(word);
  if (d.kind == Kind::Simd) return simd_op_text(d.op);
  if (d.kind == Kind::SimdMem) return mem_text(d.mem);
  if (d.kind == Kind::None) return "none";
  // Any other kind gives a text meant to match no corpus row, so it shows up as a mismatch instead
  // of passing for "none".
  return fmt::format("bad kind {}", static_cast<int>(d.kind));
}

struct CorpusRow {
  std::uint32_t word;
  std::string expected, source;
};

// A file that cannot be opened yields no rows and no error here; the row count asserted in the
// first test catches that.
std::vector<CorpusRow> load_corpus() {
  std::ifstream in(QV_SOURCE_DIR "/libs/qv-lift/tests/data/simd_corpus.tsv");
  std::vector<CorpusRow> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string word, expected, source;
    std::getline(fields, word, '\t');
    std::getline(fields, expected, '\t');
    // Reads to the end of the line, not to the next tab, so tabs inside the source text survive.
    std::getline(fields, source);
    // std::stoul throws on a word that does not start with hex digits, so a malformed row ends the
    // test instead of being skipped.
    rows.push_back({static_cast<std::uint32_t>(std::stoul(word, nullptr, 16)), expected, source});
  }
  return rows;
}

TEST(SimdDecodeCorpus, AssembledWordsDecodeToTheirRecords) {
  const auto rows = load_corpus();
  ASSERT_GT(rows.size(), 400u) << "corpus missing or truncated";
  std::size_t refused = 0;
  for (const auto& row : rows) {
    EXPECT_EQ(decoded_text(row.word), row.expected) << fmt::format("{:08x} {}", row.word, row.source);
    refused += row.expected == "none";
  }
  EXPECT_GT(refused, 100u);  // both halves of the corpus are there
}

// The record for every variant keeps its discriminant: the corpus covers all 17.
TEST(SimdDecodeCorpus, CoversEveryVariantAndShape) {
  // One flag per alternative of SimdOp, indexed by the discriminant, so a new alternative fails
  // here until the corpus has a word for it.
  std::vector<bool> variants(std::variant_size_v<SimdOp>);
  bool shapes[3] = {};
  for (const auto& row : load_corpus()) {
    const SimdDecode d = decode_simd(row.word);
    if (d.kind == Kind::Simd) variants[d.op.index()] = true;
    if (d.kind == Kind::SimdMem) shapes[static_cast<int>(d.mem.shape)] = true;
  }
  for (std::size_t i = 0; i < variants.size(); ++i) EXPECT_TRUE(variants[i]) << "variant " << i;
  for (bool s : shapes) EXPECT_TRUE(s);
}

}  // namespace
}  // namespace qv::lift

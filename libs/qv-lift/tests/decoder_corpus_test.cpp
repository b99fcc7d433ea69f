// Decodes every word of the assembled corpus (tests/tools/gen_a64_corpus.py) and compares the
// record with the kind and fields written beside it.

#include <charconv>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "decoder_fields.h"
#include "qv-lift/decoder.h"

namespace {

using namespace qv::lift;
using namespace qv::lift::testing;

// Checks the decoder against a text table of instruction words. load_corpus splits each line into
// a Row, and the test decodes its word at this one pc, so any expected value that depends on the
// address must be worked out for it. Results are compared as text: Simd and SimdMem against the
// row's body, other kinds against a record that expected_record fills from the body's pairs.
constexpr uint64_t kCorpusPc = 0x100000;

struct Row {
  int line = 0;
  uint32_t word = 0;
  std::string kind;
  std::string body;  // fields, or the AdvSIMD record's text
  std::string source;
};

// Hex goes through uint64_t so that the full 64-bit range fits: 0xffffffffffffffff comes back as
// -1. Text that doesn't parse gives 0, with no error.
int64_t parse_number(std::string_view text) {
  int64_t v = 0;
  if (text.starts_with("0x")) {
    uint64_t u = 0;
    std::from_chars(text.data() + 2, text.data() + text.size(), u, 16);
    return static_cast<int64_t>(u);
  }
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

std::vector<Row> load_corpus() {
  // If the file can't be opened, the loop never runs and the row count check in the test fails.
  std::ifstream in(QV_SOURCE_DIR "/libs/qv-lift/tests/data/a64_corpus.txt");
  std::vector<Row> rows;
  std::string line;
  // n also counts the skipped lines, so failure messages give the real line in the corpus.
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.empty() || line[0] == '#') continue;
    Row row;
    row.line = n;
    const auto hash = line.find(" # ");
    row.source = hash == std::string::npos ? "" : line.substr(hash + 3);
    std::string head = line.substr(0, hash);
    const auto sp1 = head.find(' ');
    row.word = static_cast<uint32_t>(parse_number(head.substr(0, sp1)));
    const auto sp2 = head.find(' ', sp1 + 1);
    // For the head "0x1 K a=2", sp1 is 3 and sp2 is 5, giving kind "K" and body "a=2". Without a
    // second space the body stays empty.
    row.kind = head.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
    row.body = sp2 == std::string::npos ? "" : head.substr(sp2 + 1);
    rows.push_back(row);
  }
  return rows;
}

// Builds the expected record from "name=value" pairs; fails the test on unknown names.
Instruction expected_record(const Row& row, Kind kind) {
  // Fields the row doesn't name keep their defaults.
  Instruction want;
  want.kind = kind;
  std::string_view rest = row.body;
  while (!rest.empty()) {
    const auto end = rest.find(' ');
    const std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const auto eq = pair.find('=');
    const FieldAccess* field = find_field(pair.substr(0, eq));
    EXPECT_NE(field, nullptr) << "line " << row.line << ": unknown field in " << pair;
    if (field) field->set(want, parse_number(pair.substr(eq + 1)));
  }
  return want;
}

TEST(DecoderCorpus, EveryWordDecodesToItsKindAndFields) {
  const std::vector<Row> rows = load_corpus();
  ASSERT_GT(rows.size(), 1000u) << "corpus missing or truncated";
  std::set<Kind> seen;
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "line " << row.line << ": " << row.source);
    const auto kind = kind_by_name(row.kind);
    ASSERT_TRUE(kind) << row.kind;
    const Instruction got = decode_a64(row.word, kCorpusPc);
    // Records the decoded kind, not the expected one, for the completeness check after the loop.
    seen.insert(got.kind);
    if (*kind == Kind::Simd) {
      ASSERT_EQ(got.kind, Kind::Simd) << describe(got);
      EXPECT_EQ(simd_op_text(got.simd), row.body);
    } else if (*kind == Kind::SimdMem) {
      ASSERT_EQ(got.kind, Kind::SimdMem) << describe(got);
      EXPECT_EQ(describe_simd_mem(got.simd_mem), row.body);
    } else {
      EXPECT_EQ(describe(got), describe(expected_record(row, *kind)));
    }
  }
  // The corpus reaches every kind the decoder produces.
  for (int k = 0; k < kKindCount; ++k)
    EXPECT_TRUE(seen.contains(static_cast<Kind>(k))) << "no corpus word of kind " << kind_name(static_cast<Kind>(k));
}

}  // namespace

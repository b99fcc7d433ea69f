// Differential check against llvm-mc-14's disassembler: every random word that
// decode_simd accepts must be a valid encoding whose mnemonic and first operand
// agree with the record.

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv-lift/simd_decode.h"

namespace qv::lift {
namespace {

// std::tolower is undefined for negative values, hence the cast through unsigned char before each
// call.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

template <typename... T>
std::set<std::string> names(T... n) {
  // The explicit conversion lets string literals and std::string arguments go through the same
  // helper.
  return {std::string(n)...};
}

// Mnemonics (llvm's preferred spelling included) that may stand for a record.
std::set<std::string> mnemonics(const SimdDecode& d) {
  if (d.kind == Kind::SimdMem) {
    const auto& m = d.mem;
    // For example, a replicating load with selem 1 gives "ld1r", and a store with selem 3 and
    // another shape gives "st3". The register count plays no part in the name.
    return {fmt::format("{}{}{}", m.load ? "ld" : "st", m.selem,
                        m.shape == StructShape::Replicate ? "r" : "")};
  }
  // Accepts both the plain name and its upper-half spelling, such as "uaddl" and "uaddl2". The
  // record's q is not compared with the suffix, so a wrong q passes this check.
  auto with2 = [](std::string m) { return names(m, m + "2"); };
  return std::visit(
      [&](const auto& r) -> std::set<std::string> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, simd::DupElem> || std::is_same_v<T, simd::DupGen>) {
          return names("dup");
        } else if constexpr (std::is_same_v<T, simd::InsGen> || std::is_same_v<T, simd::InsElem>) {
          return names("mov", "ins");
        } else if constexpr (std::is_same_v<T, simd::ToGp>) {
          return r.signed_ ? names("smov") : names("umov", "mov");
        } else if constexpr (std::is_same_v<T, simd::DupScalar>) {
          return names("mov", "dup");
        } else if constexpr (std::is_same_v<T, simd::Ext>) {
          return names("ext");
        } else if constexpr (std::is_same_v<T, simd::Imm>) {
          switch (r.kind) {
            // The record holds the expanded immediate, not the instruction that produced it, so
            // each of the three spellings has to be accepted.
            case ImmKind::Mov: return names("movi", "mvni", "fmov");
            case ImmKind::Orr: return names("orr");
            case ImmKind::Bic: return names("bic");
          }
          // Reached for a kind outside the enumerators; the empty set matches no mnemonic, so the
          // word is reported.
          return {};
        } else if constexpr (std::is_same_v<T, simd::Three>) {
          // llvm prints a vector orr whose two sources are the same register as "mov".
          if (r.op == ThreeOp::Orr) return names("orr", "mov");
          return {lower(op_name(r.op))};
        } else if constexpr (std::is_same_v<T, simd::Two>) {
          std::string m = lower(op_name(r.op));
          if (r.op == TwoOp::Not) m = "mvn";
          // This has to come before with2, which would otherwise append its "2" after the zero.
          // The size test leaves two-letter names alone.
          if (m.size() > 2 && m.back() == '0') m.pop_back();  // compares against zero
          return with2(m);
        } else if constexpr (std::is_same_v<T, simd::Shift>) {
          // A widening shift by zero is printed under its alias sxtl or uxtl, so those spellings
          // are accepted whatever the shift in the record.
          if (r.op == ShiftOp::SShll) return names("sshll", "sshll2", "sxtl", "sxtl2");
          if (r.op == ShiftOp::UShll) return names("ushll", "ushll2", "uxtl", "uxtl2");
          return with2(lower(op_name(r.op)));
        } else if constexpr (std::is_same_v<T, simd::Long>) {
          // The sign is a separate field of the record, so it is put back as a prefix: AddL with
          // signed_ false becomes "uaddl".
          return with2((r.signed_ ? "s" : "u") + lower(op_name(r.op)));
        } else if constexpr (std::is_same_v<T, simd::Elem>) {
          return with2(lower(op_name(r.op)));
        } else if constexpr (std::is_same_v<T, simd::Across> || std::is_same_v<T, simd::Pair> ||
                             std::is_same_v<T, simd::Perm>) {
          return {lower(op_name(r.op))};
        } else {
          // The condition depends on T, so adding an alternative to SimdOp stops the build here
          // until it gets its own branch.
          static_assert(std::is_same_v<T, simd::Tbl>);
          return names(r.tbx ? "tbx" : "tbl");
        }
      },
      d.op);
}

// The destination operand the record implies for the forms whose first operand
// has the record's own element size: "v3.4s" or, for scalar forms, "d3".
std::string destination(const SimdDecode& d) {
  // An empty result means that there is no destination to compare; the caller then relies on the
  // mnemonic alone.
  if (d.kind != Kind::Simd) return {};
  auto vec = [](unsigned reg, unsigned esize, bool q) {
    // Indexed by the element size in bytes, with zeros at sizes that do not exist. vec(3, 4, true)
    // has 16 / 4 = 4 lanes and gives "v3.4s"; vec(3, 8, false) gives "v3.1d".
    static constexpr char kType[] = {0, 'b', 'h', 0, 's', 0, 0, 0, 'd'};
    return fmt::format("v{}.{}{}", reg, (q ? 16 : 8) / esize, kType[esize]);
  };
  auto scalar = [](unsigned reg, unsigned esize) {
    static constexpr char kType[] = {0, 'b', 'h', 0, 's', 0, 0, 0, 'd'};
    return fmt::format("{}{}", kType[esize], reg);
  };
  return std::visit(
      [&](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, simd::Three>) {
          // The range is written in enumerator numbers, so renumbering ThreeOp silently changes
          // which operations skip the comparison.
          if (static_cast<int>(r.op) >= 5 && static_cast<int>(r.op) <= 12) return {};  // .8b/.16b
          return r.scalar ? scalar(r.rd, r.esize) : vec(r.rd, r.esize, r.q);
        } else if constexpr (std::is_same_v<T, simd::Two>) {
          // These conversions and the pairwise long adds below change the element width, so the
          // printed destination need not have the record's esize.
          if (r.op == TwoOp::Xtn || r.op == TwoOp::FCvtN || r.op == TwoOp::FCvtL) return {};
          if (r.op == TwoOp::SAddLp || r.op == TwoOp::UAddLp) return {};
          return r.scalar ? scalar(r.rd, r.esize) : vec(r.rd, r.esize, r.q);
        } else if constexpr (std::is_same_v<T, simd::Shift>) {
          if (r.op == ShiftOp::Shrn || r.op == ShiftOp::SShll || r.op == ShiftOp::UShll) return {};
          return r.scalar ? scalar(r.rd, r.esize) : vec(r.rd, r.esize, r.q);
        } else if constexpr (std::is_same_v<T, simd::Elem>) {
          // Also tied to the enumerator numbers: UMlal, at 6, is the last operation left out,
          // while FMul, at 64, is compared.
          if (static_cast<int>(r.op) >= 3 && static_cast<int>(r.op) <= 6) return {};  // long forms
          return r.scalar ? scalar(r.rd, r.esize) : vec(r.rd, r.esize, r.q);
        } else if constexpr (std::is_same_v<T, simd::Perm> || std::is_same_v<T, simd::DupElem> ||
                             std::is_same_v<T, simd::DupGen>) {
          return vec(r.rd, r.esize, r.q);
        } else if constexpr (std::is_same_v<T, simd::DupScalar> || std::is_same_v<T, simd::Pair>) {
          return scalar(r.rd, r.esize);
        } else {
          // The remaining alternatives, such as Ext, Tbl, Long and Across, are checked by mnemonic
          // only.
          return {};
        }
      },
      d.op);
}

// For a word that llvm rejects, valid is false and the three strings stay empty.
struct Disassembly {
  bool valid;
  std::string mnemonic, first_operand, text;
};

// Runs llvm-mc-14 over the words; one entry per word, in order. Each test has
// its own folder, since ctest runs them in parallel.
std::vector<Disassembly> disassemble(const std::vector<std::uint32_t>& words, std::string_view name) {
  namespace fs = std::filesystem;
  // Words go in and results come back through files in this folder, so two calls with the same
  // name would overwrite each other's data.
  const fs::path dir = fs::path(QV_BINARY_DIR) / "simd_oracle" / name;
  fs::create_directories(dir);
  {
    // The enclosing block closes the stream, which flushes the words before llvm-mc reads them.
    // Each word takes one line, lowest byte first, as AArch64 stores instructions: 0x0E000400
    // becomes "0x00 0x04 0x00 0x0e". The line number thus identifies the word.
    std::ofstream in(dir / "words.txt");
    for (auto w : words)
      in << fmt::format("0x{:02x} 0x{:02x} 0x{:02x} 0x{:02x}\n", w & 0xFF, (w >> 8) & 0xFF,
                        (w >> 16) & 0xFF, w >> 24);
  }
  const std::string cmd = fmt::format(
      "llvm-mc-14 -triple=aarch64 --disassemble < '{0}/words.txt' > '{0}/out.txt' 2> '{0}/err.txt'",
      dir.string());
  // The empty result differs in size from any non-empty input, which is how the callers notice
  // that the tool failed.
  if (std::system(cmd.c_str()) != 0) return {};
  // Every word starts as valid, and the warnings read next clear the flag. This must precede
  // reading the output, where rejected words leave no line.
  std::vector<Disassembly> result(words.size(), Disassembly{true, {}, {}, {}});
  std::ifstream err(dir / "err.txt");
  const std::regex invalid_at(R"(^<stdin>:(\d+):\d+: warning: invalid instruction encoding)");
  for (std::string line; std::getline(err, line);) {
    std::smatch m;
    // llvm counts lines from 1, so a warning at "<stdin>:5:1" marks result[4]. A line number
    // beyond the input makes at() throw.
    if (std::regex_search(line, m, invalid_at)) result.at(std::stoul(m[1]) - 1).valid = false;
  }
  std::ifstream out(dir / "out.txt");
  std::size_t next = 0;
  for (std::string line; std::getline(out, line);) {
    const auto start = line.find_first_not_of(" \t");
    // Blank lines and assembler directives such as ".text" belong to no word; counting them would
    // shift every later result by one.
    if (start == std::string::npos || line[start] == '.') continue;
    while (next < result.size() && !result[next].valid) ++next;
    if (next == result.size()) break;
    // Output lines carry no index, so each goes to the next valid word. If words 0 and 2 are valid
    // and 1 is not, the second instruction line lands in result[2].
    auto& d = result[next++];
    d.text = line.substr(start);
    const auto tab = d.text.find_first_of(" \t");
    d.mnemonic = d.text.substr(0, tab);
    if (tab != std::string::npos) {
      const auto op_start = d.text.find_first_not_of(" \t", tab);
      // For "add v3.4s, v1.4s, v2.4s" this keeps "v3.4s". Without a comma, find returns npos and
      // substr stops at the end of the text.
      d.first_operand = d.text.substr(op_start, d.text.find(',', op_start) - op_start);
    }
  }
  return result;
}

// Encoding spaces of AdvSIMD (fixed bits, mask) from which random words are drawn.
constexpr std::pair<std::uint32_t, std::uint32_t> kSpaces[] = {
    {0x0C000000, 0xBFBF0000}, {0x0C800000, 0xBFA00000}, {0x0D000000, 0xBF9F0000},
    {0x0D800000, 0xBF800000}, {0x0E000400, 0x9FE08400}, {0x5E000400, 0xDFE08400},
    {0x2E000000, 0xBFE08400}, {0x0E000000, 0xBFE08C00}, {0x0E000800, 0xBF208C00},
    {0x0F000400, 0x9FF80400}, {0x0E200400, 0x9F200400}, {0x5E200400, 0xDF200400},
    {0x0E200000, 0x9F200C00}, {0x0E200800, 0x9F3E0C00}, {0x5E200800, 0xDF3E0C00},
    {0x0E300800, 0x9F3E0C00}, {0x5E300800, 0xDF3E0C00}, {0x0F000400, 0x9F800400},
    {0x5F000400, 0xDF800400}, {0x0F000000, 0x9F000400}, {0x5F000000, 0xDF000400},
    {0x0E000000, 0x9E000000},  // the whole AdvSIMD data-processing quarter
};

TEST(SimdDecodeOracle, AcceptedRandomWordsAreValidAndAgreeWithLlvm) {
  if (std::system("llvm-mc-14 --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "llvm-mc-14 missing";
  // The seed is fixed and std::mt19937's sequence is set by the standard, so a failing word comes
  // up again in the next run.
  std::mt19937 rng(20240615);
  std::vector<std::uint32_t> accepted;
  std::size_t tried = 0;
  for (const auto& [value, mask] : kSpaces) {
    for (int i = 0; i < 40000; ++i) {
      // Bits set in the mask come from value and the rest are random. With mask 0xBFBF0000, bits
      // 30 and 22 and the low sixteen vary.
      const std::uint32_t word = (static_cast<std::uint32_t>(rng()) & ~mask) | value;
      ++tried;
      if (decode_simd(word).kind != Kind::None) accepted.push_back(word);
    }
  }
  // Words anywhere: nothing outside the AdvSIMD spaces may be taken.
  for (int i = 0; i < 2'000'000; ++i) {
    const auto word = static_cast<std::uint32_t>(rng());
    ++tried;
    if (decode_simd(word).kind != Kind::None) accepted.push_back(word);
  }
  // A decoder that refused nearly everything would pass the comparisons below with little to
  // compare; this floor rules that out.
  ASSERT_GT(accepted.size(), 100'000u);
  const auto dis = disassemble(accepted, "accepted");
  ASSERT_EQ(dis.size(), accepted.size()) << "llvm-mc-14 did not run";
  std::size_t failures = 0;
  // The limit of 40 failures keeps a systematic mismatch from flooding the log.
  for (std::size_t i = 0; i < accepted.size() && failures < 40; ++i) {
    const SimdDecode d = decode_simd(accepted[i]);
    const std::string record = d.kind == Kind::Simd ? simd_op_text(d.op) : "SimdMem";
    const std::string where = fmt::format("{:08x} {} / llvm: {}", accepted[i], record, dis[i].text);
    // The text and mnemonic of a rejected word are empty, so validity is tested first and the
    // other comparisons are skipped.
    if (!dis[i].valid) {
      ADD_FAILURE() << "accepted an invalid encoding: " << where;
      ++failures;
      continue;
    }
    if (!mnemonics(d).contains(dis[i].mnemonic)) {
      ADD_FAILURE() << "mnemonic differs: " << where;
      ++failures;
      continue;
    }
    const std::string dest = destination(d);
    if (!dest.empty() && dest != dis[i].first_operand) {
      ADD_FAILURE() << "destination " << dest << " differs: " << where;
      ++failures;
    }
  }
  RecordProperty("tried", static_cast<int>(tried));
  RecordProperty("accepted", static_cast<int>(accepted.size()));
}

// Forms of the base instruction set that are deliberately left undecoded.
bool deliberately_refused(const Disassembly& d) {
  // Names are matched whole, so the upper-half forms ending in "2" need entries of their own.
  static const std::set<std::string> kUncovered = {
      // saturating
      "sqadd", "uqadd", "sqsub", "uqsub", "suqadd", "usqadd", "sqabs", "sqneg", "sqshl", "uqshl",
      "sqshlu", "sqrshl", "uqrshl", "sqxtn", "sqxtn2", "uqxtn", "uqxtn2", "sqxtun", "sqxtun2",
      "sqdmulh", "sqrdmulh", "sqdmull", "sqdmull2", "sqdmlal", "sqdmlal2", "sqdmlsl", "sqdmlsl2",
      "sqshrn", "sqshrn2", "uqshrn", "uqshrn2", "sqrshrn", "sqrshrn2", "uqrshrn", "uqrshrn2",
      "sqshrun", "sqshrun2", "sqrshrun", "sqrshrun2",
      // rounding and halving
      "srshl", "urshl", "srshr", "urshr", "srsra", "ursra", "rshrn", "rshrn2", "shadd", "uhadd",
      "shsub", "uhsub", "srhadd", "urhadd",
      // high-half narrowing, accumulate, polynomial, widening shift, estimates
      "addhn", "addhn2", "subhn", "subhn2", "raddhn", "raddhn2", "rsubhn", "rsubhn2", "saba",
      "uaba", "sabal", "sabal2", "uabal", "uabal2", "sadalp", "uadalp", "pmul", "pmull", "pmull2",
      "shll", "shll2", "fcvtxn", "fcvtxn2", "frecpx", "urecpe", "ursqrte",
  };
  if (kUncovered.contains(d.mnemonic)) return true;
  // Half-precision conversions and the multiply-subtract-long by element.
  if ((d.mnemonic.starts_with("fcvtn") || d.mnemonic.starts_with("fcvtl")) &&
      d.text.find('h') != std::string::npos)
    return true;
  if ((d.mnemonic.starts_with("smlsl") || d.mnemonic.starts_with("umlsl")) &&
      d.text.find('[') != std::string::npos)
    return true;
  return false;
}

// llvm-mc-14 without extra features knows only the base AdvSIMD set: every
// valid word of it that decode_simd refuses must be one of the uncovered forms.
TEST(SimdDecodeOracle, RefusedValidWordsAreOnlyTheUncoveredForms) {
  if (std::system("llvm-mc-14 --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "llvm-mc-14 missing";
  std::mt19937 rng(777);
  std::vector<std::uint32_t> refused;
  for (const auto& [value, mask] : kSpaces)
    for (int i = 0; i < 20000; ++i) {
      const std::uint32_t word = (static_cast<std::uint32_t>(rng()) & ~mask) | value;
      if (decode_simd(word).kind == Kind::None) refused.push_back(word);
    }
  const auto dis = disassemble(refused, "refused");
  ASSERT_EQ(dis.size(), refused.size()) << "llvm-mc-14 did not run";
  std::size_t valid = 0, failures = 0;
  for (std::size_t i = 0; i < refused.size() && failures < 40; ++i) {
    // Words that both sides reject are in agreement and count neither as valid nor as failures.
    if (!dis[i].valid) continue;
    ++valid;
    if (!deliberately_refused(dis[i])) {
      ADD_FAILURE() << fmt::format("{:08x} refused, llvm: {}", refused[i], dis[i].text);
      ++failures;
    }
  }
  // An empty list of refused words would get through the size check above, so this count also
  // guards against a test that compared nothing.
  EXPECT_GT(valid, 10'000u);  // the uncovered forms were drawn too
}

}  // namespace
}  // namespace qv::lift

// Three readings of one instruction sequence: qemu-aarch64, Interpreter::run_text, and the
// same words lifted to C with the emitter and compiled natively against the generated header.
// Sequences draw from every integer, load/store, branch, system and scalar floating-point kind,
// from random start states, under every FPCR rounding mode with FZ and DN on and off.
//
//   generator ........... templates per class, registers patched into safe roles, gadgets
//   lifted C driver ..... one program for a whole batch, printing the runner's line per case
//   tests ............... the random sweep and the fused multiply-add zero signs
//
// QV_STEP_SWEEP_CASES and QV_STEP_SWEEP_SEED enlarge or vary the sweep for a manual run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "libs/qv-lift/tests/posix/c_build.h"
#include "qv-lift/decoded_text.h"
#include "qv-lift/decoder.h"
#include "qv-lift/emit.h"
#include "qv-lift/runtime_header.h"
#include "qv-lift/scan.h"
#include "tests/oracle/oracle.h"
#include "tests/oracle/values.h"

namespace qv::oracle {
namespace {

using lift::Instruction;
using lift::Kind;

// ---- generator ---------------------------------------------------------------------------------

// Register roles keep every access inside the data area and every result comparable: x1 and x2
// are pointers (with write-back), x3 an aligned pointer for exclusives and atomics, x4 and x5
// small indices, sp an aligned pointer without write-back; results go to the free registers.
constexpr unsigned kFree[] = {0, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
constexpr unsigned kFreeEven[] = {6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28};

uint32_t set_field(uint32_t word, unsigned lsb, unsigned width, uint32_t value) {
  const uint32_t mask = ((1u << width) - 1) << lsb;
  return (word & ~mask) | ((value << lsb) & mask);
}

struct Template {
  uint32_t fixed;
  uint32_t random;  // bits drawn at random
};

enum class StepFamily { Integer, Memory, FloatingPoint };

// Encoding classes by their fixed bits; the decoder picks the kind, unallocated draws are dropped.
const std::map<StepFamily, std::vector<Template>> kTemplates = {
    {StepFamily::Integer,
     {
         {0x11000000, 0xE07FFFFF},  // add/sub (immediate)
         {0x12000000, 0xE07FFFFF},  // logical (immediate)
         {0x12800000, 0xE07FFFFF},  // move wide
         {0x13000000, 0xE07FFFFF},  // bitfield
         {0x13800000, 0x805FFFFF},  // extract
         {0x10000000, 0xE0FFFFFF},  // ADR, ADRP
         {0x0A000000, 0xE0FFFFFF},  // logical (shifted register)
         {0x0B000000, 0xE0DFFFFF},  // add/sub (shifted register)
         {0x0B200000, 0xE01FFFFF},  // add/sub (extended register)
         {0x1A000000, 0xE01F03FF},  // add/sub with carry
         {0x3A400000, 0xC01FFBEF},  // conditional compare
         {0x1A800000, 0xC01FF7FF},  // conditional select
         {0x1AC00000, 0x801FFFFF},  // data processing, two sources (with CRC32)
         {0x5AC00000, 0x8000FFFF},  // data processing, one source
         {0x1B000000, 0x80FFFFFF},  // data processing, three sources
         {0x9B407C00, 0x009F03FF},  // SMULH, UMULH (rare among the three-source draws)
     }},
    {StepFamily::Memory,
     {
         {0x39000000, 0xC4C0FFFF},  // unsigned offset (imm12 kept below 64)
         {0x38000000, 0xC4DFFFFF},  // unscaled, pre- and post-index
         {0x38200800, 0xC4DFF3FF},  // register offset
         {0x28000000, 0xC5FFFFFF},  // pairs
         {0x38200000, 0xC0DFF3FF},  // atomic memory operations
         {0x08A07C00, 0xC05F83FF},  // CAS
         {0x08207C00, 0x405F83FF},  // CASP
     }},
    {StepFamily::FloatingPoint,
     {
         {0x1E204000, 0x00DF83FF},  // one source
         {0x1E204000, 0x00C003FF},  // FMOV (register)
         {0x1E200800, 0x00DFF3FF},  // two sources
         {0x1E202000, 0x00DF03F8},  // compare
         {0x1E200400, 0x00DFF3FF},  // conditional compare
         {0x1E200C00, 0x00DFF3FF},  // conditional select
         {0x1E201000, 0x00DFE01F},  // immediate
         {0x1E200000, 0x80DF03FF},  // to and from general registers
         {0x1E000000, 0x80DFFFFF},  // fixed point
         {0x1F000000, 0x00FFFFFF},  // fused multiply-add
         {0x5E200800, 0x00C1F3FF},  // AdvSIMD scalar FCVT*S
         {0x0F00E400, 0x6000001F},  // MOVI #0
     }},
};

bool is_memory_kind(Kind k) {
  switch (k) {
    case Kind::LoadStore: case Kind::LoadStorePair: case Kind::LoadStoreReg: case Kind::Ldpsw:
    case Kind::FpLoadStore: case Kind::FpLoadStoreReg: case Kind::FpLoadStorePair: case Kind::AtomicOp:
    case Kind::Cas: return true;
    default: return false;
  }
}

bool writes_general_rd(const Instruction& i) {
  switch (i.kind) {
    case Kind::Adr: case Kind::MovWide: case Kind::AddSubImm: case Kind::AddSubShifted: case Kind::AddSubExtended:
    case Kind::AddSubCarry: case Kind::LogicalImm: case Kind::LogicalShifted: case Kind::MulAdd: case Kind::CondSelect:
    case Kind::Bitfield: case Kind::MulAddLong: case Kind::DataProc2: case Kind::DataProc1: case Kind::Crc32:
    case Kind::Extr: case Kind::MulHigh: case Kind::FcvtToInt: case Kind::FpToFixed: return true;
    case Kind::FmovGeneral: return !i.to_fp;
    default: return false;
  }
}

bool integer_kind(Kind k) {
  switch (k) {
    case Kind::Adr: case Kind::MovWide: case Kind::AddSubImm: case Kind::AddSubShifted: case Kind::AddSubExtended:
    case Kind::AddSubCarry: case Kind::LogicalImm: case Kind::LogicalShifted: case Kind::MulAdd: case Kind::CondSelect:
    case Kind::Bitfield: case Kind::MulAddLong: case Kind::DataProc2: case Kind::DataProc1: case Kind::Crc32:
    case Kind::Extr: case Kind::MulHigh: case Kind::CondCompare: return true;
    default: return false;
  }
}

bool family_kind(StepFamily f, Kind k) {
  const unsigned n = static_cast<unsigned>(k);
  switch (f) {
    case StepFamily::Integer: return integer_kind(k);
    case StepFamily::Memory: return is_memory_kind(k);
    case StepFamily::FloatingPoint: return n >= 32 && n <= 47;
  }
  return false;
}

// One generated sequence: its words, and the branches whose targets are filled in at the end.
class SequenceBuilder {
 public:
  explicit SequenceBuilder(std::mt19937_64& rng) : rng_(rng) {}

  unsigned pick(std::span<const unsigned> set) { return set[rng_() % set.size()]; }
  unsigned free_reg() { return pick(kFree); }
  unsigned free_other_than(unsigned a) {
    for (;;)
      if (unsigned r = free_reg(); r != a) return r;
  }

  void begin_item() { items_.push_back(words_.size()); }
  void word(uint32_t w) { words_.push_back(w); }

  // A word whose field at `lsb` is the word index of a later item, filled in by finish().
  enum class Target { Imm26, Imm19, Imm14, Adr };
  void branch(uint32_t w, Target t) {
    fixups_.push_back({words_.size(), t, items_.size() + rng_() % 4});
    words_.push_back(w);
  }
  // A literal load reads any word of the sequence.
  void literal(uint32_t w) { literals_.push_back(words_.size()), words_.push_back(w); }

  std::vector<uint32_t> finish() {
    const size_t end = words_.size();
    for (const auto& f : fixups_) {
      const size_t target = f.item < items_.size() ? items_[f.item] : end;
      // ADR gadgets sit one word before the branch that uses them; the target is the same.
      const int64_t delta = static_cast<int64_t>(target) - static_cast<int64_t>(f.at);
      uint32_t& w = words_[f.at];
      switch (f.kind) {
        case Target::Imm26: w = set_field(w, 0, 26, static_cast<uint32_t>(delta)); break;
        case Target::Imm19: w = set_field(w, 5, 19, static_cast<uint32_t>(delta)); break;
        case Target::Imm14: w = set_field(w, 5, 14, static_cast<uint32_t>(delta)); break;
        case Target::Adr: {
          const uint32_t bytes = static_cast<uint32_t>(delta * 4);
          w = set_field(set_field(w, 29, 2, bytes & 3), 5, 19, bytes >> 2);
          break;
        }
      }
    }
    for (size_t at : literals_) {
      // Any word but the last, so that an 8-byte literal stays inside the sequence.
      const int64_t delta = static_cast<int64_t>(rng_() % (end - 1)) - static_cast<int64_t>(at);
      words_[at] = set_field(words_[at], 5, 19, static_cast<uint32_t>(delta));
    }
    return words_;
  }

 private:
  struct Fixup {
    size_t at;
    Target kind;
    size_t item;  // the item the branch goes to (past the last: the end)
  };
  std::mt19937_64& rng_;
  std::vector<uint32_t> words_;
  std::vector<size_t> items_;  // first word of each item
  std::vector<Fixup> fixups_;
  std::vector<size_t> literals_;
};

// A random word of the family with its registers put into their roles, or nothing.
std::optional<uint32_t> drawn_word(StepFamily family, SequenceBuilder& b, std::mt19937_64& rng) {
  const auto& templates = kTemplates.at(family);
  const Template& t = templates[rng() % templates.size()];
  uint32_t w = t.fixed | (static_cast<uint32_t>(rng()) & t.random);
  Instruction i = lift::decode_a64(w, 0);
  if (!family_kind(family, i.kind)) return std::nullopt;
  if (writes_general_rd(i)) w = set_field(w, 0, 5, b.free_reg());
  if (is_memory_kind(i.kind)) {
    const bool fp = i.kind == Kind::FpLoadStore || i.kind == Kind::FpLoadStoreReg || i.kind == Kind::FpLoadStorePair;
    const bool writeback = i.mode == 1 || i.mode == 2;
    const unsigned rt = fp ? static_cast<unsigned>(rng() % 32) : b.free_reg();
    w = set_field(w, 0, 5, rt);
    switch (i.kind) {
      case Kind::AtomicOp:
      case Kind::Cas:
        w = set_field(w, 5, 5, 3);
        if (i.kind == Kind::Cas && i.pair) {
          const unsigned rs = b.pick(kFreeEven);
          unsigned rt2;
          do rt2 = b.pick(kFreeEven);
          while (rt2 == rs);
          w = set_field(set_field(w, 16, 5, rs), 0, 5, rt2);
        } else {
          w = set_field(w, 16, 5, b.free_other_than(rt));
        }
        break;
      default: {
        const unsigned pointers[] = {1, 2, 31};
        unsigned rn = writeback ? 1 + static_cast<unsigned>(rng() % 2) : pointers[rng() % 3];
        w = set_field(w, 5, 5, rn);
        if (i.kind == Kind::LoadStoreReg || i.kind == Kind::FpLoadStoreReg) w = set_field(w, 16, 5, 4 + rng() % 2);
        const bool pair = i.kind == Kind::LoadStorePair || i.kind == Kind::Ldpsw || i.kind == Kind::FpLoadStorePair;
        if (i.kind == Kind::LoadStorePair || i.kind == Kind::Ldpsw) w = set_field(w, 10, 5, b.free_other_than(rt));
        if (i.kind == Kind::FpLoadStorePair) w = set_field(w, 10, 5, (rt + 1 + rng() % 31) % 32);
        // Small write-back steps keep the pointers inside the data area over a whole sequence.
        if (writeback && pair) w = set_field(w, 15, 7, static_cast<uint32_t>(static_cast<int>(rng() % 16) - 8));
        else if (writeback) w = set_field(w, 12, 9, static_cast<uint32_t>(static_cast<int>(rng() % 128) - 64));
        break;
      }
    }
  }
  const Instruction patched = lift::decode_a64(w, 0);
  if (patched.kind != i.kind) return std::nullopt;
  return w;
}

void add_branch_item(SequenceBuilder& b, std::mt19937_64& rng) {
  using T = SequenceBuilder::Target;
  switch (rng() % 8) {
    case 0: b.branch(0x14000000, T::Imm26); break;  // B
    case 1: b.branch(0x94000000, T::Imm26); break;  // BL
    case 2: b.branch(0x54000000 | static_cast<uint32_t>(rng() % 16), T::Imm19); break;  // B.cond
    case 3: b.branch(static_cast<uint32_t>(rng() % 2) << 31 | 0x34000000 | static_cast<uint32_t>(rng() % 2) << 24 |
                         static_cast<uint32_t>(rng() % 32), T::Imm19);  // CBZ, CBNZ
      break;
    case 4: {  // TBZ, TBNZ
      const uint32_t bit = static_cast<uint32_t>(rng() % 64);
      b.branch((bit >> 5) << 31 | 0x36000000 | static_cast<uint32_t>(rng() % 2) << 24 | (bit & 31) << 19 |
                   static_cast<uint32_t>(rng() % 32), T::Imm14);
      break;
    }
    default: {  // ADR then BR, BLR or RET through a free register
      const unsigned k = b.free_reg();
      static constexpr uint32_t kForms[] = {0xD61F0000, 0xD63F0000, 0xD65F0000};
      b.branch(0x10000000 | k, T::Adr);
      b.word(kForms[rng() % 3] | k << 5);
      break;
    }
  }
}

void add_exclusive_item(SequenceBuilder& b, std::mt19937_64& rng) {
  const bool pair = rng() % 3 == 0;
  const uint32_t size = pair ? 2 + static_cast<uint32_t>(rng() % 2) : static_cast<uint32_t>(rng() % 4);
  const uint32_t acquire = static_cast<uint32_t>(rng() % 2) << 15;
  const unsigned rt = b.free_reg(), rt2 = b.free_other_than(rt);
  const unsigned st = b.free_reg(), rs = b.free_other_than(st);
  unsigned st2;
  do st2 = b.free_reg();
  while (st2 == rs);
  // The load, its store (from the same form: a size or pair mismatch is unpredictable), and
  // sometimes the same store again, which finds the monitor cleared. No plain store in between:
  // whether one clears the monitor is the implementation's choice.
  uint32_t store;
  if (pair) {
    const uint32_t sz = size & 1;
    b.word(0x887F0000 | sz << 30 | acquire | rt2 << 10 | 3 << 5 | rt);  // LDXP
    store = 0x88200000 | sz << 30 | acquire | rs << 16 | st2 << 10 | 3 << 5 | st;  // STXP
  } else {
    b.word(size << 30 | 0x085F7C00 | acquire | 3 << 5 | rt);  // LDXR
    store = size << 30 | 0x08007C00 | acquire | rs << 16 | 3 << 5 | st;  // STXR
  }
  b.word(store);
  if (rng() % 4 == 0) b.word(store);
}

void add_system_item(SequenceBuilder& b, std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0: b.word(0xD53B4200 | b.free_reg()); break;                          // mrs xt, nzcv
    case 1: b.word(0xD51B4200 | static_cast<uint32_t>(rng() % 32)); break;     // msr nzcv, xt
    case 2: b.word(0xD53B4400 | b.free_reg()); break;                          // mrs xt, fpcr
    default: {  // msr fpcr with a valid value: later instructions see the new mode
      const unsigned k = b.free_reg();
      const uint32_t imm = static_cast<uint32_t>(rng() % 4) << 6 | static_cast<uint32_t>(rng() % 2) << 8 |
                           static_cast<uint32_t>(rng() % 2) << 9;
      b.word(0xD2A00000 | imm << 5 | k);  // movz xk, #imm, lsl #16
      b.word(0xD51B4400 | k);             // msr fpcr, xk
      break;
    }
  }
}

std::vector<uint32_t> random_sequence(std::mt19937_64& rng, size_t items) {
  SequenceBuilder b(rng);
  for (size_t n = 0; n < items; ++n) {
    b.begin_item();
    const unsigned pick = rng() % 16;
    if (pick < 4) {
      while (true)
        if (auto w = drawn_word(StepFamily::Integer, b, rng)) {
          b.word(*w);
          break;
        }
    } else if (pick < 8) {
      while (true)
        if (auto w = drawn_word(StepFamily::Memory, b, rng)) {
          b.word(*w);
          break;
        }
    } else if (pick < 12) {
      while (true)
        if (auto w = drawn_word(StepFamily::FloatingPoint, b, rng)) {
          b.word(*w);
          break;
        }
    } else if (pick < 14) {
      add_branch_item(b, rng);
    } else if (pick == 14) {
      if (rng() % 2) add_exclusive_item(b, rng);
      else b.literal((rng() % 2) << 30 | 0x18000000 | b.free_reg());  // LDR (literal), 32 or 64 bits
    } else {
      add_system_item(b, rng);
    }
  }
  return b.finish();
}

uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// The data area of a case: 64-bit words of a splitmix stream, rebuilt the same way in C.
std::vector<uint8_t> case_data(uint64_t seed) {
  std::vector<uint8_t> data(kDataBytes);
  uint64_t state = seed;
  for (size_t i = 0; i < data.size(); i += 8) {
    const uint64_t w = splitmix(state);
    std::memcpy(data.data() + i, &w, 8);
  }
  return data;
}

struct SweepCase {
  OracleCase oracle;
  uint64_t data_seed = 0;
  std::string label;
};

MachineState random_start(std::mt19937_64& rng, int index) {
  MachineState s;
  for (auto& x : s.x) x = rng() % 3 == 0 ? rng() & 0xffff : rng();
  s.x[1] = kDataBase + 0x1000 + (rng() % 256) * 8;
  s.x[2] = kDataBase + 0x2000 + (rng() % 256);
  s.x[3] = kDataBase + 0x2000 + (rng() % 64) * 16;
  s.x[4] = rng() % 256;
  s.x[5] = rng() % 64;
  s.sp = kDataBase + 0x2000;
  s.nzcv = rng() % 16;
  for (auto& v : s.v) v = random_vector(rng);
  s.fpcr = random_fpcr(rng, index);
  return s;
}

std::vector<SweepCase> random_cases(uint64_t seed, size_t count) {
  std::mt19937_64 rng(seed);
  std::vector<SweepCase> cases;
  for (size_t n = 0; n < count; ++n) {
    SweepCase c;
    c.oracle.start = random_start(rng, static_cast<int>(n));
    c.oracle.words = random_sequence(rng, 6 + rng() % 6);
    c.data_seed = rng();
    c.oracle.data = case_data(c.data_seed);
    c.label = fmt::format("random case {} (seed {:#x})", n, seed);
    cases.push_back(std::move(c));
  }
  return cases;
}

std::string listing(const OracleCase& c) {
  std::string out = fmt::format("fpcr {:#x} nzcv {:#x}\n", c.start.fpcr, c.start.nzcv);
  for (size_t i = 0; i < c.words.size(); ++i) {
    const auto ins = lift::decode_a64(c.words[i], kWordsAt + 4 * i);
    out += fmt::format("  {:#x}: {:08x} {}\n", kWordsAt + 4 * i, c.words[i], lift::kind_name(ins.kind));
  }
  return out;
}

// ---- readings ----------------------------------------------------------------------------------

lift::ScannedFunction straight_function(const OracleCase& c) {
  lift::ScannedFunction fn;
  fn.entry = kWordsAt;
  lift::ScannedBlock block;
  block.start = kWordsAt;
  for (size_t i = 0; i < c.words.size(); ++i)
    block.instructions.push_back({lift::decode_a64(c.words[i], kWordsAt + 4 * i), kWordsAt + 4 * i, c.words[i]});
  fn.blocks.push_back(std::move(block));
  return fn;
}

Result<std::vector<OracleOutcome>> interpreter_outcomes(std::span<const SweepCase> cases) {
  auto interp = QV_TRY(interpreter_for(cases.front().oracle));
  std::vector<OracleOutcome> out;
  for (const auto& c : cases) {
    QV_TRY(reset_to(interp, c.oracle));
    auto r = interp.run_text(lift::DecodedText::build(straight_function(c.oracle)), 10000);
    const auto* left = std::get_if<lift::LeftText>(&r);
    if (!left) return fail("{}: the interpreter stopped: {}", c.label, lift::describe(r));
    const uint64_t end = kWordsAt + 4 * c.oracle.words.size();
    if (left->pc != end) return fail("{}: the interpreter left at {:#x}, not at the end {:#x}", c.label, left->pc, end);
    out.push_back(outcome_of(interp));
  }
  return out;
}

// The functions of a case as the lifter finds them: one from the first word, and one from every
// address control may arrive at from outside an emitted function (calls, returns, indirect jumps).
std::vector<lift::ScannedFunction> lifted_functions(const OracleCase& c, std::vector<uint8_t>& text) {
  for (size_t i = 0; i < c.words.size(); ++i) std::memcpy(text.data() + kWordsAt + 4 * i, &c.words[i], 4);
  std::set<uint64_t> entries{kWordsAt};
  for (size_t i = 0; i < c.words.size(); ++i) {
    const uint64_t at = kWordsAt + 4 * i;
    const auto ins = lift::decode_a64(c.words[i], at);
    if (ins.kind == Kind::Bl) entries.insert(ins.target);
    if (ins.kind == Kind::Adr && i + 1 < c.words.size()) entries.insert(ins.address);  // the ADR gadgets' targets
  }
  std::vector<lift::ScannedFunction> out;
  const uint64_t end = kWordsAt + 4 * c.words.size();
  // The text ends with the case: a block running past it stops at `end`, as the zero word
  // there would, without a thousand unsupported words to emit and compile.
  const auto words = ByteSpan(text).first(end);
  for (uint64_t e : entries) {
    if (e >= end) continue;
    if (auto fn = lift::scan_module(words, {}, e, 4096, {})) out.push_back(std::move(*fn));
  }
  std::memset(text.data() + kWordsAt, 0, 4 * c.words.size());
  return out;
}

constexpr std::string_view kDriverHead = R"QVC(
#define QV_DATA_BASE 0x10000000ULL
#define QV_DATA_BYTES 0x4000ULL
static qv_u8 qv_data[QV_DATA_BYTES];
static const qv_u32 *qv_words;
static qv_u64 qv_words_at, qv_word_count;
static int qv_fault;

static qv_u64 qv_read(void *ctx, qv_u64 addr, unsigned bytes)
{
    qv_u64 v = 0;
    (void)ctx;
    if (addr >= QV_DATA_BASE && addr - QV_DATA_BASE <= QV_DATA_BYTES - bytes) {
        memcpy(&v, qv_data + (addr - QV_DATA_BASE), bytes);
    } else if (addr >= qv_words_at && addr - qv_words_at <= 4 * qv_word_count - bytes) {
        memcpy(&v, (const qv_u8 *)qv_words + (addr - qv_words_at), bytes);
    } else {
        qv_fault = 1;
    }
    return v;
}

static void qv_write(void *ctx, qv_u64 addr, qv_u64 value, unsigned bytes)
{
    (void)ctx;
    if (addr >= QV_DATA_BASE && addr - QV_DATA_BASE <= QV_DATA_BYTES - bytes)
        memcpy(qv_data + (addr - QV_DATA_BASE), &value, bytes);
    else
        qv_fault = 1;
}

static qv_u64 qv_splitmix(qv_u64 *state)
{
    qv_u64 z = (*state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

static void qv_hex(qv_u64 v) { printf(" %llx", (unsigned long long)v); }

/* Runs one case from its start row (x0..x30 sp nzcv fpcr v0lo v0hi .. v31hi) and prints the
 * oracle runner's line for it. */
static void qv_run(int index, const qv_u64 *start, const qv_u32 *words, qv_u64 count, qv_u64 seed,
                   const qv_func_entry *blocks)
{
    Cpu cpu;
    qv_u64 state = seed, h = 0xcbf29ce484222325ULL, end;
    unsigned i;
    memset(&cpu, 0, sizeof cpu);
    for (i = 0; i < 31; i++) cpu.x[i] = start[i];
    cpu.sp = start[31];
    cpu.nzcv = (qv_u32)start[32];
    cpu.fpcr = start[33];
    for (i = 0; i < 32; i++) {
        cpu.v[i][0] = start[34 + 2 * i];
        cpu.v[i][1] = start[35 + 2 * i];
    }
    cpu.budget = (qv_i64)1 << 60;
    cpu.mem_read = qv_read;
    cpu.mem_write = qv_write;
    for (i = 0; i < QV_DATA_BYTES; i += 8) {
        qv_u64 w = qv_splitmix(&state);
        memcpy(qv_data + i, &w, 8);
    }
    qv_words = words;
    qv_word_count = count;
    qv_words_at = cpu.pc = 0x210000ULL;
    end = qv_words_at + 4 * count;
    qv_fault = 0;
    while (cpu.pc != end && !qv_fault) {
        const qv_func_entry *b = blocks;
        while (b->fn && b->address != cpu.pc) b++;
        if (!b->fn || !b->fn(&cpu)) break;
    }
    if (cpu.pc != end || qv_fault) {
        printf("fault %d 0 %lld\n", index, (long long)((cpu.pc - qv_words_at) / 4));
        return;
    }
    printf("case %d", index);
    for (i = 0; i < 31; i++) qv_hex(cpu.x[i]);
    qv_hex(cpu.sp);
    qv_hex((qv_u64)cpu.nzcv << 28);
    qv_hex(cpu.fpcr);
    qv_hex(0);
    for (i = 0; i < 32; i++) {
        qv_hex(cpu.v[i][0]);
        qv_hex(cpu.v[i][1]);
    }
    for (i = 0; i < QV_DATA_BYTES; i += 8) {
        qv_u64 w;
        memcpy(&w, qv_data + i, 8);
        h ^= w;
        h *= 0x100000001b3ULL;
    }
    qv_hex(h);
    printf("\n");
}
)QVC";

static_assert(kWordsAt == 0x210000 && kDataBase == 0x10000000 && kDataBytes == 0x4000, "the driver's constants follow");

// The whole batch as one C program: each case's functions renamed into a module of its own.
Result<std::string> lifted_program(std::span<const SweepCase> cases) {
  std::string program = "#include \"qv_aarch64.h\"\n#include \"qv_dispatch.h\"\n";
  std::vector<uint8_t> text(kWordsAt + 0x10000);
  std::string calls;
  for (size_t n = 0; n < cases.size(); ++n) {
    const auto& c = cases[n];
    const auto functions = lifted_functions(c.oracle, text);
    std::string module = QV_TRY(lift::emit_c_module(fmt::format("case{}", n), functions));
    for (size_t at; (at = module.find("qv_fn_")) != std::string::npos;) module.replace(at, 6, fmt::format("qv_c{}_", n));
    program += module;
    const auto& s = c.oracle.start;
    std::string row;
    for (uint64_t x : s.x) row += fmt::format("0x{:x}ULL,", x);
    row += fmt::format("0x{:x}ULL,0x{:x}ULL,0x{:x}ULL,", s.sp, s.nzcv, s.fpcr);
    for (const auto& v : s.v) row += fmt::format("0x{:x}ULL,0x{:x}ULL,", v[0], v[1]);
    std::string words;
    for (uint32_t w : c.oracle.words) words += fmt::format("0x{:08x}u,", w);
    fmt::format_to(std::back_inserter(program), "static const qv_u64 start{}[] = {{{}}};\nstatic const qv_u32 words{}[] = {{{}}};\n",
                   n, row, n, words);
    fmt::format_to(std::back_inserter(calls), "    qv_run({0}, start{0}, words{0}, {1}u, 0x{2:x}ULL, case{0}_blocks);\n", n,
                   c.oracle.words.size(), c.data_seed);
  }
  program += kDriverHead;
  program += "int main(void)\n{\n" + calls + "    return 0;\n}\n";
  return program;
}

// One optimised build with the strict flags the lifted code must pass; cached by its text.
Result<std::string> run_lifted(const std::string& program) {
  const uint64_t key = lift::testing::fnv1a(lift::testing::fnv1a(0xcbf29ce484222325ULL, program),
                                            std::string(lift::runtime_header_text()));
  const auto dir = std::filesystem::path(QV_BINARY_DIR) / "qv-lift-c" / fmt::format("step-sweep-{:016x}", key);
  std::filesystem::create_directories(dir);
  const auto exe = dir / "sweep.exe";
  if (!std::filesystem::exists(exe)) {
    lift::testing::write_text(dir / "qv_aarch64.h", std::string(lift::runtime_header_text()));
    lift::testing::write_text(dir / "qv_dispatch.h", std::string(lift::dispatch_header_text()));
    lift::testing::write_text(dir / "sweep.c", program);
    int status = 0;
    const std::string log = lift::testing::run_capture(
        fmt::format("cd '{}' && gcc -std=c99 -pedantic -Wall -Werror -Wno-unused-function -Wno-misleading-indentation -ffp-contract=off -O1 -I. sweep.c -o sweep.tmp -lm && mv sweep.tmp sweep.exe",
                    dir.string()),
        status);
    if (status != 0) return fail("the lifted sweep did not build:\n{}", log.substr(0, 4000));
  }
  int status = 0;
  std::string output = lift::testing::run_capture(fmt::format("'{}'", exe.string()), status);
  if (status != 0) return fail("the lifted sweep exited with {}:\n{}", status, output.substr(0, 2000));
  return output;
}

class StepOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!oracle_available()) GTEST_SKIP() << "aarch64-linux-gnu-gcc or qemu-aarch64 is not installed";
    if (!lift::testing::c_compilers_available()) GTEST_SKIP() << "the host C compilers are not installed";
  }

  // qemu, the interpreter and (with `lifted`) the lifted C on every case; the differences, case by case.
  static void expect_three_readings_agree(std::span<const SweepCase> cases, bool lifted = true) {
    std::vector<OracleCase> oracle_cases;
    for (const auto& c : cases) oracle_cases.push_back(c.oracle);
    auto qemu = run_oracle(oracle_cases);
    ASSERT_TRUE(qemu) << qemu.error().text();
    auto interp = interpreter_outcomes(cases);
    ASSERT_TRUE(interp) << interp.error().text();
    std::vector<OracleOutcome> lifted_outcomes = *qemu;
    if (lifted) {
      auto program = lifted_program(cases);
      ASSERT_TRUE(program) << program.error().text();
      auto output = run_lifted(*program);
      ASSERT_TRUE(output) << output.error().text();
      auto parsed = parse_outcome_lines(*output, cases.size());
      ASSERT_TRUE(parsed) << parsed.error().text();
      lifted_outcomes = std::move(*parsed);
    }
    int reported = 0;
    for (size_t n = 0; n < cases.size() && reported < 8; ++n) {
      const std::string step_diff = compare_outcomes((*qemu)[n], (*interp)[n]);
      std::string lifted_diff = compare_outcomes((*qemu)[n], lifted_outcomes[n]);
      for (size_t at; (at = lifted_diff.find("interpreter")) != std::string::npos;) lifted_diff.replace(at, 11, "lifted C");
      if (step_diff.empty() && lifted_diff.empty()) continue;
      ++reported;
      ADD_FAILURE() << cases[n].label << "\n" << listing(cases[n].oracle) << step_diff << lifted_diff;
    }
  }
};

size_t sweep_cases() {
  const char* env = std::getenv("QV_STEP_SWEEP_CASES");
  return env ? std::strtoull(env, nullptr, 10) : 200;
}

uint64_t sweep_seed() {
  const char* env = std::getenv("QV_STEP_SWEEP_SEED");
  return env ? std::strtoull(env, nullptr, 0) : 0x5eed0017;
}

TEST_F(StepOracle, RandomSequencesAgreeInThreeReadings) {
  const auto cases = random_cases(sweep_seed(), sweep_cases());
  // Every kind of the families must come up, or the sweep proves less than it claims.
  std::set<Kind> seen;
  std::set<uint64_t> fpcrs;
  for (const auto& c : cases) {
    fpcrs.insert(c.oracle.start.fpcr);
    for (size_t i = 0; i < c.oracle.words.size(); ++i) seen.insert(lift::decode_a64(c.oracle.words[i], 0).kind);
  }
  for (unsigned k = 1; k <= 56; ++k) {
    if (k == 48 || k == 53) continue;  // unallocated words and supervisor calls trap in every reading
    EXPECT_TRUE(seen.contains(static_cast<Kind>(k))) << "no " << lift::kind_name(static_cast<Kind>(k)) << " drawn";
  }
  EXPECT_TRUE(seen.contains(Kind::AddSubCarry));
  EXPECT_EQ(fpcrs.size(), 16u) << "every rounding mode with FZ and DN on and off";
  expect_three_readings_agree(cases);
}

// An exact fused result too small for the format rounds to a zero that keeps its sign.
TEST_F(StepOracle, FusedMultiplyAddKeepsTheSignOfATinyExactResult) {
  struct Directed {
    uint32_t word;
    const char* text;
    uint64_t n, m, a;  // v1, v2, v3 low halves
  };
  const uint64_t tiny = 1, half = 0x3fe0000000000000, min_normal = 0x0010000000000000;
  const Directed rows[] = {
      {0x1f628c20, "fnmsub d0, d1, d2, d3", tiny, half, tiny},
      {0x1f428c20, "fmsub d0, d1, d2, d3", 0x000fffffffffffff, min_normal, 0x8000000000000000},
      {0x1f420c20, "fmadd d0, d1, d2, d3", 0x800fffffffffffff, min_normal, 0x8000000000000000},
      {0x1f620c20, "fnmadd d0, d1, d2, d3", tiny, half, 0},
      {0x1f228c20, "fnmsub s0, s1, s2, s3", 1, 0x3f000000, 1},
      {0x4e62cc20, "fmla v0.2d, v1.2d, v2.2d", tiny, half, 0},
      {0x4ee2cc20, "fmls v0.2d, v1.2d, v2.2d", tiny, half, 0},
  };
  std::vector<SweepCase> cases;
  for (const auto& row : rows) {
    for (uint64_t fpcr : {0u, 1u << 22, 2u << 22, 3u << 22, 1u << 24}) {
      SweepCase c;
      c.oracle.start.fpcr = fpcr;
      c.oracle.start.v[1] = {row.n, row.n};
      c.oracle.start.v[2] = {row.m, row.m};
      c.oracle.start.v[3] = {row.a, row.a};
      c.oracle.start.v[0] = {row.a ^ 0x8000000000000000, row.a ^ 0x8000000000000000};  // FMLA's addend
      c.oracle.words = {row.word};
      c.oracle.data = case_data(c.data_seed);
      c.label = fmt::format("{} under fpcr {:#x}", row.text, fpcr);
      cases.push_back(std::move(c));
    }
  }
  expect_three_readings_agree(cases);
}

// A product past the format's range whose fused sum is finite: the sum still rounds once,
// in every mode, so the product's low bits must reach the rounding.
TEST_F(StepOracle, FusedMultiplyAddRoundsAFiniteSumOfAnOverflowingProduct) {
  struct Directed {
    uint32_t word;
    const char* text;
    uint64_t n, m, a;  // v1, v2, and the addend in v3 (v0 for FMLA and FMLS)
  };
  // About 1e308 * 3 and -1.6e308, with low bits set so that the sum 1.4e308 is inexact.
  const uint64_t big = 0x7fe1ccf385ebc8a1, three = 0x4008000000000001, addend = 0xffec7b1f3cac7433;
  const uint64_t sign = 0x8000000000000000;
  const Directed rows[] = {
      {0x1f420c20, "fmadd d0, d1, d2, d3", big, three, addend},
      {0x1f420c20, "fmadd d0, d1, d2, d3", big ^ sign, three, addend ^ sign},
      {0x1f428c20, "fmsub d0, d1, d2, d3", big ^ sign, three, addend},
      {0x1f620c20, "fnmadd d0, d1, d2, d3", big ^ sign, three, addend ^ sign},
      {0x1f628c20, "fnmsub d0, d1, d2, d3", big, three, addend ^ sign},
      {0x4e62cc20, "fmla v0.2d, v1.2d, v2.2d", big, three, addend},
      {0x4ee2cc20, "fmls v0.2d, v1.2d, v2.2d", big, three ^ sign, addend},
  };
  std::vector<SweepCase> cases;
  for (const auto& row : rows) {
    for (uint64_t fpcr : {0u, 1u << 22, 2u << 22, 3u << 22, 1u << 24}) {
      SweepCase c;
      c.oracle.start.fpcr = fpcr;
      c.oracle.start.v[1] = {row.n, row.n ^ sign};
      c.oracle.start.v[2] = {row.m, row.m};
      c.oracle.start.v[3] = {row.a, row.a};
      c.oracle.start.v[0] = {row.a, row.a ^ sign};
      c.oracle.words = {row.word};
      c.oracle.data = case_data(c.data_seed);
      c.label = fmt::format("{} under fpcr {:#x}", row.text, fpcr);
      cases.push_back(std::move(c));
    }
  }
  expect_three_readings_agree(cases);
}

}  // namespace
}  // namespace qv::oracle

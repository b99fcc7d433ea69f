/*
 * Interprets cheat codes, lists of 32-bit words, against the game's memory. run_cheat_code sets up
 * a Run for one pass over one code; it steps through the words until they end or the step limit is
 * met. The position and the open loops belong to that pass, while registers, saved values and
 * statics sit in the caller's CheatVm and outlast it. cheat_instruction_length serves both
 * execution and the skipping of blocks, so its lengths must agree with the words that step reads.
 */
#include "tarnwick/cheats/cheat_vm.h"

#include <vector>

namespace tarnwick {

namespace {

// Nibble `i` counting from the least significant (0) to the opcode (7).
constexpr uint32_t nib(uint32_t w, int i) { return (w >> (4 * i)) & 0xF; }

// Width 4 gives 4 bytes here and the mask 0xFFFFFFFF below. Widths from 8 up count as 8 and take
// the full mask apart from the formula, because a shift by 64 bits is undefined.
constexpr uint32_t width_bytes(uint32_t t) { return t == 0 ? 1 : t < 8 ? t : 8; }
constexpr uint64_t width_mask(uint32_t t) { return t == 0 ? 0 : t < 8 ? (uint64_t(1) << (8 * t)) - 1 : ~uint64_t(0); }

constexpr uint64_t region_base(uint32_t n) {
  switch (n) {
    case 1: return kHeapBase;
    case 2: return kAliasBase;
    default: return kMainBase;
  }
}

// The comparison is unsigned, and an unknown operator never holds, so its block is skipped.
bool compare(uint32_t c, uint64_t left, uint64_t right) {
  switch (c) {
    case 1: return left > right;
    case 2: return left >= right;
    case 3: return left < right;
    case 4: return left <= right;
    case 5: return left == right;
    case 6: return left != right;
    default: return false;
  }
}

class Run {
 public:
  Run(CheatVm& vm, std::span<const uint32_t> words, KeyMask keys, GameMemory& memory)
      : vm_(vm), words_(words), keys_(keys), memory_(memory) {}

  uint64_t go() {
    uint64_t steps = 0;
    while (pc_ < words_.size()) {
      // Ends codes that would loop for too long. A result of kMaxCodeSteps therefore means either
      // a code that was cut off or one that took exactly that many steps.
      if (++steps > kMaxCodeSteps) return kMaxCodeSteps;
      step();
    }
    return steps;
  }

 private:
  // Words an instruction needs beyond the end of the code read as 0.
  uint32_t at(size_t i) const { return i < words_.size() ? words_[i] : 0; }
  uint64_t& reg(uint32_t i) { return vm_.registers[i]; }
  // The high word comes first: 00000001 00000002 is 0x0000000100000002.
  uint64_t imm64(size_t i) const { return uint64_t(at(i)) << 32 | at(i + 1); }

  // Builds the value with the lowest byte first: bytes 34 12 read as 0x1234. A failed read counts
  // as 0, so a condition on it is still decided.
  uint64_t load(uint64_t address, uint32_t bytes) {
    uint8_t buffer[8] = {};
    if (!memory_.read(address, buffer, bytes)) return 0;
    uint64_t v = 0;
    for (uint32_t i = 0; i < bytes; ++i) v |= uint64_t(buffer[i]) << (8 * i);
    return v;
  }
  void store(uint64_t address, uint64_t value, uint32_t bytes) {
    uint8_t buffer[8];
    for (uint32_t i = 0; i < bytes; ++i) buffer[i] = uint8_t(value >> (8 * i));
    (void)memory_.write(address, buffer, bytes);  // a refused write of a code is silent
  }

  // Moves past the block of a condition that does not hold (else_scan false),
  // or past the else branch just reached (else_scan true).
  void scan(size_t from, bool else_scan) {
    int depth = 0;
    // Advances by whole instructions, so that an operand word starting with 2 is not taken for an
    // end or an else.
    for (size_t p = from; p < words_.size(); p += cheat_instruction_length(words_, p)) {
      const uint32_t w = words_[p];
      const uint32_t op = nib(w, 7);
      // These open a block, the same ones that end in condition() when executed. Counting them
      // keeps the end of an inner block from closing the outer one.
      if (op == 1 || op == 8 || (op == 0xC && nib(w, 6) == 0)) {
        ++depth;
      } else if (op == 2) {
        const bool end = nib(w, 6) == 0;
        if (depth > 0) {
          if (end) --depth;
        } else if (end || !else_scan) {
          pc_ = p + 1;
          return;
        }
      }
    }
    // A block that is never closed reaches to the end of the code, which finishes the run.
    pc_ = words_.size();
  }

  // Sets pc_ on both paths, so the callers return at once and do not add the length again.
  void condition(bool holds, size_t length) {
    if (holds) pc_ += length;
    else scan(pc_ + length, false);
  }

  // Shift counts wrap at 64, so 65 shifts by 1 and the result stays defined. An unknown operation
  // leaves the left value as it is.
  uint64_t arithmetic(uint32_t c, uint64_t left, uint64_t right) const {
    switch (c) {
      case 0: return left + right;
      case 1: return left - right;
      case 2: return left * right;
      case 3: return left << (right % 64);
      case 4: return left >> (right % 64);
      case 5: return left & right;
      case 6: return left | right;
      case 7: return ~left;
      case 8: return left ^ right;
      default: return left;
    }
  }

  void step() {
    const uint32_t w = words_[pc_];
    const uint32_t op = nib(w, 7), t = nib(w, 6);
    const size_t length = cheat_instruction_length(words_, pc_);
    switch (op) {
      case 0x0: {  // 0TMR00AA AAAAAAAA V
        // The low byte of the first word becomes bits 32 to 39: 04000012 3456789A addresses
        // 0x123456789A, to which the region base and a register are added.
        const uint64_t a = uint64_t(w & 0xFF) << 32 | at(pc_ + 1);
        const uint64_t v = t == 8 ? imm64(pc_ + 2) : at(pc_ + 2);
        store(region_base(nib(w, 5)) + a + reg(nib(w, 4)), v, width_bytes(t));
        break;
      }
      case 0x1: {  // 1TMC00AA AAAAAAAA V
        const uint64_t a = uint64_t(w & 0xFF) << 32 | at(pc_ + 1);
        const uint64_t v = t == 8 ? imm64(pc_ + 2) : at(pc_ + 2);
        const uint64_t value = load(region_base(nib(w, 5)) + a, width_bytes(t)) & width_mask(t);
        return condition(compare(nib(w, 4), value, v), length);
      }
      case 0x2:
        // An else met while executing means the branch before it ran, so the rest of the block is
        // passed over. An end marker needs no action.
        if (t == 1) return scan(pc_ + 1, true);  // the else branch of a block that ran
        break;
      case 0x3:
        if (t == 0) {  // 300R0000 VVVVVVVV
          reg(nib(w, 4)) = at(pc_ + 1);
          // The end of the loop jumps back to just after this instruction, so the counter is not
          // loaded anew.
          loops_.push_back({pc_ + length, nib(w, 4)});
        } else if (!loops_.empty()) {
          const auto [resume, r] = loops_.back();
          // Tested after the body: a count of 3 runs it three times (3, 2, 1), and a count of 0
          // still runs it once. The innermost loop is the one on top of the stack.
          if (reg(r) > 1) {
            reg(r) -= 1;
            pc_ = resume;
            return;
          }
          reg(r) = 0;
          loops_.pop_back();
        }
        break;
      case 0x4: reg(nib(w, 4)) = imm64(pc_ + 1); break;  // 400R0000 V V
      case 0x5: {  // 5TMRS0AA AAAAAAAA
        const uint64_t a = uint64_t(w & 0xFF) << 32 | at(pc_ + 1);
        const uint32_t r = nib(w, 4), s = nib(w, 3);
        // Register r is both base and target, so the address is worked out before the load
        // replaces it. That lets a code follow a chain of pointers in one register.
        const uint64_t address = s == 1 ? reg(r) + a : s == 2 ? region_base(nib(w, 5)) + reg(r) + a
                                                               : region_base(nib(w, 5)) + a;
        reg(r) = load(address, width_bytes(t)) & width_mask(t);
        break;
      }
      case 0x6: {  // 6T0RIor0 V V
        const uint32_t r = nib(w, 4);
        const uint64_t old = reg(r);
        const uint64_t address = old + (nib(w, 2) != 0 ? reg(nib(w, 1)) : 0);
        store(address, imm64(pc_ + 1), width_bytes(t));
        // The step is the width in bytes, so repeated stores walk through an array.
        if (nib(w, 3) != 0) reg(r) = old + t;
        break;
      }
      case 0x7: {  // 7T0RC000 V
        const uint32_t r = nib(w, 4), c = nib(w, 3);
        // Only operations 0 to 4 exist in this form; others keep the register, though it is still
        // cut to the width.
        reg(r) = (c <= 4 ? arithmetic(c, reg(r), at(pc_ + 1)) : reg(r)) & width_mask(t);
        break;
      }
      case 0x8: {  // 8kkkkkkk
        const uint32_t want = w & 0x0FFFFFFF;
        // Every wanted key must be held, others may be too. A mask of 0 always holds.
        return condition((uint32_t(keys_) & want) == want, length);
      }
      case 0x9: {  // 9TCRS0s0 / 9TCRS100 V
        const bool immediate = nib(w, 2) == 1;
        const uint64_t operand = !immediate ? reg(nib(w, 1)) : t == 8 ? imm64(pc_ + 1) : at(pc_ + 1);
        reg(nib(w, 4)) = arithmetic(nib(w, 5), reg(nib(w, 3)), operand) & width_mask(t);
        break;
      }
      case 0xA: {  // ATSRIOxa (aaaaaaaa)
        const uint32_t r = nib(w, 4), o = nib(w, 2), x = nib(w, 1);
        // The immediate has 36 bits, the low nibble of the first word on top. Only forms 2, 4 and
        // 5 use it, the same ones that are two words long.
        const uint64_t imm = uint64_t(w & 0xF) << 32 | at(pc_ + 1);
        uint64_t address;
        switch (o) {
          case 1: address = reg(r) + reg(x); break;
          case 2: address = reg(r) + imm; break;
          case 3: address = region_base(x) + reg(r); break;
          case 4: address = region_base(x) + imm; break;
          case 5: address = region_base(x) + imm + reg(r); break;
          default: address = reg(r); break;
        }
        store(address, reg(nib(w, 5)), width_bytes(t));
        if (nib(w, 3) != 0) reg(r) += t;
        break;
      }
      // sub_c moves pc_ itself, since its comparison may jump.
      case 0xC: sub_c(w, t, length); return;
      default: break;  // B, D, E, F: nothing
    }
    pc_ += length;
  }

  void sub_c(uint32_t w, uint32_t sub, size_t length) {
    switch (sub) {
      case 0: {  // C0TcSX..: the width sits in bits 20-23
        const uint32_t t = nib(w, 5), x = nib(w, 2), p = nib(w, 1), q = nib(w, 0);
        const uint64_t imm = uint64_t(w & 0xF) << 32 | at(pc_ + 1);
        const uint32_t bytes = width_bytes(t);
        uint64_t right;
        // The right side comes from memory in forms 0 to 3, from the code in form 4, and otherwise
        // from a register.
        switch (x) {
          case 0: right = load(region_base(p) + imm, bytes); break;
          case 1: right = load(region_base(p) + reg(q), bytes); break;
          case 2: right = load(reg(p) + imm, bytes); break;
          case 3: right = load(reg(p) + reg(q), bytes); break;
          case 4: right = t == 8 ? imm64(pc_ + 1) : at(pc_ + 1); break;
          default: right = reg(p); break;
        }
        const uint64_t mask = width_mask(t);
        return condition(compare(nib(w, 4), reg(nib(w, 3)) & mask, right & mask), length);
      }
      case 1: {  // C10D0Sx0
        const uint32_t d = nib(w, 4), s = nib(w, 2);
        switch (nib(w, 1)) {
          case 0: reg(d) = vm_.saved[s]; break;
          case 1: vm_.saved[d] = reg(s); break;
          case 2: vm_.saved[d] = 0; break;
          case 3: reg(d) = 0; break;
          default: break;
        }
        break;
      }
      case 2: {  // C2x0MMMM
        const uint32_t x = nib(w, 5);
        for (uint32_t i = 0; i < 16; ++i) {
          // Bit i selects register i: a mask of 0005 touches registers 0 and 2.
          if (!(w >> i & 1)) continue;
          switch (x) {
            case 0: reg(i) = vm_.saved[i]; break;
            case 1: vm_.saved[i] = reg(i); break;
            case 2: vm_.saved[i] = 0; break;
            case 3: reg(i) = 0; break;
            default: break;
          }
        }
        break;
      }
      case 3: {  // C3000XXr
        const uint32_t index = (w >> 4) & 0xFF, r = nib(w, 0);
        // The top bit of the index gives the direction: C3000812 has index 0x81 and stores
        // register 2 in statics[1], while C3000012 loads register 2 from it.
        if (index < 0x80) reg(r) = vm_.statics[index];
        else vm_.statics[index - 0x80] = reg(r);
        break;
      }
      default: break;  // C4 to CF: nothing
    }
    pc_ += length;
  }

  struct Loop {
    size_t resume;
    uint32_t reg;
  };
  CheatVm& vm_;
  std::span<const uint32_t> words_;
  KeyMask keys_;
  GameMemory& memory_;
  size_t pc_ = 0;
  std::vector<Loop> loops_;
};

}  // namespace

// At least 1 for any word, so execution and block skipping both move on. The length may reach past
// the end of a truncated code; the words lacking there read as 0.
uint32_t cheat_instruction_length(std::span<const uint32_t> words, size_t pc) {
  const uint32_t w = pc < words.size() ? words[pc] : 0;
  const uint32_t op = nib(w, 7), t = nib(w, 6);
  switch (op) {
    case 0x0:
    case 0x1: return t == 8 ? 4 : 3;
    case 0x3: return t == 0 ? 2 : 1;
    case 0x4:
    case 0x6: return 3;
    case 0x5:
    case 0x7: return 2;
    case 0x9: return nib(w, 2) != 1 ? 1 : t == 8 ? 3 : 2;
    case 0xA: {
      const uint32_t o = nib(w, 2);
      return o == 2 || o == 4 || o == 5 ? 2 : 1;
    }
    case 0xC: {
      if (t != 0) return 1;
      const uint32_t x = nib(w, 2);
      if (x == 0 || x == 2) return 2;
      if (x == 4) return nib(w, 5) == 8 ? 3 : 2;
      return 1;
    }
    default: return 1;  // 2, 8, B, D, E, F
  }
}

uint64_t run_cheat_code(CheatVm& vm, std::span<const uint32_t> words, KeyMask keys, GameMemory& memory) {
  return Run(vm, words, keys, memory).go();
}

}  // namespace tarnwick

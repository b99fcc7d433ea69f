/*
 * Carries out one decoded structure load or store on the interpreter's registers and guest memory.
 * simd_memory picks a walk by shape and steps one address upward an element at a time, moving
 * lanes through read_element and write_element. Both check the range first and report a failure as
 * a MemoryFault, which QV_ACCESS passes straight to the caller. Base writeback comes after the
 * last element, so a fault leaves the base register untouched.
 */
#include "qv-lift/simd_memory.h"

#include <cstring>

namespace qv::lift {
namespace {

// Copies into a zeroed word, so narrow lanes come back zero-extended; this relies on a
// little-endian host.
uint64_t get_lane(const VReg& v, unsigned index, unsigned esize) {
  uint64_t out = 0;
  std::memcpy(&out, reinterpret_cast<const uint8_t*>(v.data()) + index * esize, esize);
  return out;
}

void set_lane(VReg& v, unsigned index, unsigned esize, uint64_t value) {
  std::memcpy(reinterpret_cast<uint8_t*>(v.data()) + index * esize, &value, esize);
}

// Returns from the enclosing function on a fault; the do-while wrapper lets it stand as a loop
// body.
#define QV_ACCESS(expr)                  \
  do {                                   \
    if (auto fault_ = (expr)) [[unlikely]] \
      return fault_;                     \
  } while (0)

// One element of 1 to 8 bytes.
std::optional<MemoryFault> read_element(const Interpreter& interp, uint64_t address, unsigned esize, uint64_t& value) {
  const GuestMemory& memory = interp.machine.memory;
  if (!memory.fits(address, esize)) return MemoryFault{interp.cpu.pc, address, static_cast<uint8_t>(esize), false};
  value = 0;
  std::memcpy(&value, memory.data() + address, esize);
  return std::nullopt;
}

std::optional<MemoryFault> write_element(Interpreter& interp, uint64_t address, uint64_t value, unsigned esize) {
  GuestMachine& machine = interp.machine;
  if (!machine.memory.fits(address, esize)) return MemoryFault{interp.cpu.pc, address, static_cast<uint8_t>(esize), true};
  // Runs after the range check and before the copy, while memory still holds the old bytes.
  if (machine.journal) detail::journal_bytes(machine, address, esize);
  std::memcpy(machine.memory.data() + address, &value, esize);
  return std::nullopt;
}

}  // namespace

std::optional<MemoryFault> simd_memory(Interpreter& interp, const SimdMem& mem) {
  CpuState& cpu = interp.cpu;
  const unsigned esize = mem.esize, width = mem.q ? 16 : 8;
  const uint64_t base = cpu.xsp(mem.rn);
  uint64_t address = base;
  // Register numbers wrap: rt 30 with four registers means 30, 31, 0, 1.
  auto reg = [&](unsigned i) -> VReg& { return cpu.v[(mem.rt + i) & 31]; };

  switch (mem.shape) {
    case StructShape::Multi: {
      // LD2 of 8-byte registers with byte lanes gives 8 elements and 1 repeat; four-register LD1
      // gives 4 repeats.
      const unsigned elements = width / esize, repeats = mem.regs / mem.selem;
      if (mem.load) {
        VReg work[4];
        for (unsigned i = 0; i < mem.regs; ++i) work[i] = reg(i);
        for (unsigned r = 0; r < repeats; ++r)
          for (unsigned e = 0; e < elements; ++e)
            for (unsigned s = 0; s < mem.selem; ++s, address += esize) {
              uint64_t element;
              QV_ACCESS(read_element(interp, address, esize, element));
              set_lane(work[r + s], e, esize, element);
            }
        for (unsigned i = 0; i < mem.regs; ++i) {
          // The 64-bit form clears the upper half.
          if (!mem.q) work[i][1] = 0;
          reg(i) = work[i];
        }
      } else {
        for (unsigned r = 0; r < repeats; ++r)
          for (unsigned e = 0; e < elements; ++e)
            for (unsigned s = 0; s < mem.selem; ++s, address += esize)
              QV_ACCESS(write_element(interp, address, get_lane(reg(r + s), e, esize), esize));
      }
      break;
    }
    case StructShape::Lane:
      for (unsigned s = 0; s < mem.selem; ++s, address += esize) {
        if (mem.load) {
          uint64_t element;
          QV_ACCESS(read_element(interp, address, esize, element));
          // Written in place, so the other lanes keep their contents.
          set_lane(reg(s), mem.lane, esize, element);
        } else {
          QV_ACCESS(write_element(interp, address, get_lane(reg(s), mem.lane, esize), esize));
        }
      }
      break;
    case StructShape::Replicate:
      for (unsigned s = 0; s < mem.selem; ++s, address += esize) {
        uint64_t e;
        QV_ACCESS(read_element(interp, address, esize, e));
        // Starts from zero so that the 64-bit form leaves the upper half clear.
        VReg v{};
        for (unsigned i = 0; i < width / esize; ++i) set_lane(v, i, esize, e);
        reg(s) = v;
      }
      break;
  }

  // post_value is a byte count when post is 1 and a register number when it is 2.
  if (mem.post == 1) cpu.set_xsp(mem.rn, base + mem.post_value);
  else if (mem.post == 2) cpu.set_xsp(mem.rn, base + cpu.xzr(mem.post_value));
  return std::nullopt;
}

}  // namespace qv::lift

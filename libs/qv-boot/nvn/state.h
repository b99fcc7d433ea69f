#pragma once
// NVN fixed-function state objects (polygon, colour, channel mask,
// depth-stencil, blend, multisample, vertex attribute, vertex stream). They
// live in the game's own memory: each setter packs its values into the first
// 4 or 8 bytes of the structure by a fixed bit table and each getter unpacks
// them, so the host keeps no state at all.

#include <cstdint>
#include <span>
#include <string_view>

#include "qv-boot/hle/registry.h"
#include "qv-lift/interpreter.h"

namespace qv::boot {

struct PackedField {
  uint8_t reg;     // the setter's argument register, x1 to x7
  uint8_t offset;  // the first bit
  uint8_t width;   // bits
};

enum class PackedSelector : uint8_t {
  Plain,    // one base, 0
  Indexed,  // base stride * (selector register's low 32 bits mod 8)
  Face,     // the selector register is a face mask: bit 0 front (base 0), bit 1 back (base stride)
};

struct PackedStateMember {
  std::string_view name;  // after the family prefix and "Set" or "Get"
  PackedSelector selector = PackedSelector::Plain;
  uint8_t selector_reg = 1;
  uint8_t stride = 0;
  std::span<const PackedField> fields;
};

struct PackedStateFamily {
  std::string_view prefix;  // the NVN type name
  uint8_t size;             // structure bytes used: 4 or 8
  uint64_t defaults;        // what SetDefaults writes, its low `size` bytes
  std::span<const PackedStateMember> members;
};

// The eight families in registration order.
std::span<const PackedStateFamily> packed_state_families();

// Every Set, Get and SetDefaults proc of the families.
Result<uint64_t> nvn_packed_state(lift::Interpreter& interp);

}  // namespace qv::boot

// The state objects' bit table and its one handler.

#include "qv-boot/nvn/state.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "qv-boot/hle/abi.h"
#include "qv-boot/nvn/nvn.h"

namespace qv::boot {

namespace {

using F = PackedField;
using M = PackedStateMember;
constexpr auto kPlain = PackedSelector::Plain;
constexpr auto kIndexed = PackedSelector::Indexed;
constexpr auto kFace = PackedSelector::Face;

// Each field row is {argument register, first bit, width}, and each member row is {name, selector
// kind, selector register, stride, fields}. Fields of one family must not overlap: here bits 0-1,
// 2, 3-4 and 5-7 fill the low byte.
constexpr F kCullFace[] = {{1, 0, 2}};
constexpr F kFrontFace[] = {{1, 2, 1}};
constexpr F kPolygonMode[] = {{1, 3, 2}};
constexpr F kPolygonOffsetEnables[] = {{1, 5, 3}};
constexpr M kPolygon[] = {
    {"CullFace", kPlain, 1, 0, kCullFace},
    {"FrontFace", kPlain, 1, 0, kFrontFace},
    {"PolygonMode", kPlain, 1, 0, kPolygonMode},
    {"PolygonOffsetEnables", kPlain, 1, 0, kPolygonOffsetEnables},
};

// The value comes from x2 because x1 carries the index. With stride 1, indexes 0 to 7 take bits 0
// to 7, which is why the next member starts at bit 8.
constexpr F kBlendEnable[] = {{2, 0, 1}};
constexpr F kLogicOp[] = {{1, 8, 4}};
constexpr F kAlphaTest[] = {{1, 12, 4}};
constexpr M kColor[] = {
    {"BlendEnable", kIndexed, 1, 1, kBlendEnable},
    {"LogicOp", kPlain, 1, 0, kLogicOp},
    {"AlphaTest", kPlain, 1, 0, kAlphaTest},
};

// Four one-bit fields per index with stride 4, so index 7 starts at bit 28 and the eight groups
// fill the 32-bit word exactly.
constexpr F kChannelMaskFields[] = {{2, 0, 1}, {3, 1, 1}, {4, 2, 1}, {5, 3, 1}};
constexpr M kChannelMask[] = {
    {"ChannelMask", kIndexed, 1, 4, kChannelMaskFields},
};

constexpr F kDepthTestEnable[] = {{1, 0, 1}};
constexpr F kDepthWriteEnable[] = {{1, 1, 1}};
constexpr F kDepthFunc[] = {{1, 2, 4}};
constexpr F kStencilTestEnable[] = {{1, 6, 1}};
// The offset is the front face's place; the stride moves it for the back. Front takes bits 7-10
// and back bits 11-14, so the next member can start at 15.
constexpr F kStencilFunc[] = {{2, 7, 4}};
// Three 4-bit fields make 12 bits per face, hence the stride of 12: front is bits 15-26, back bits
// 27-38. This pushes the family past 32 bits and into an 8-byte structure.
constexpr F kStencilOp[] = {{2, 15, 4}, {3, 19, 4}, {4, 23, 4}};
constexpr M kDepthStencil[] = {
    {"DepthTestEnable", kPlain, 1, 0, kDepthTestEnable},
    {"DepthWriteEnable", kPlain, 1, 0, kDepthWriteEnable},
    {"DepthFunc", kPlain, 1, 0, kDepthFunc},
    {"StencilTestEnable", kPlain, 1, 0, kStencilTestEnable},
    {"StencilFunc", kFace, 1, 4, kStencilFunc},
    {"StencilOp", kFace, 1, 12, kStencilOp},
};

constexpr F kBlendTarget[] = {{1, 0, 3}};
constexpr F kBlendFunc[] = {{1, 3, 5}, {2, 8, 5}, {3, 13, 5}, {4, 18, 5}};
constexpr F kBlendEquation[] = {{1, 23, 3}, {2, 26, 3}};
constexpr F kAdvancedMode[] = {{1, 29, 7}};
constexpr F kAdvancedOverlap[] = {{1, 36, 2}};
constexpr F kAdvancedPremultipliedSrc[] = {{1, 38, 1}};
constexpr F kAdvancedNormalizedDst[] = {{1, 39, 1}};
constexpr M kBlend[] = {
    {"BlendTarget", kPlain, 1, 0, kBlendTarget},
    {"BlendFunc", kPlain, 1, 0, kBlendFunc},
    {"BlendEquation", kPlain, 1, 0, kBlendEquation},
    {"AdvancedMode", kPlain, 1, 0, kAdvancedMode},
    {"AdvancedOverlap", kPlain, 1, 0, kAdvancedOverlap},
    {"AdvancedPremultipliedSrc", kPlain, 1, 0, kAdvancedPremultipliedSrc},
    {"AdvancedNormalizedDst", kPlain, 1, 0, kAdvancedNormalizedDst},
};

constexpr F kMultisampleEnable[] = {{1, 0, 1}};
constexpr F kSamples[] = {{1, 1, 5}};
constexpr F kAlphaToCoverageEnable[] = {{1, 6, 1}};
constexpr F kAlphaToCoverageDither[] = {{1, 7, 1}};
constexpr F kRasterSamples[] = {{1, 8, 5}};
constexpr F kCoverageModulationMode[] = {{1, 13, 2}};
constexpr F kCoverageTruncationEnable[] = {{1, 15, 1}};
constexpr F kCoverageToColorEnable[] = {{1, 16, 1}};
constexpr F kCoverageToColorOutput[] = {{1, 17, 3}};
constexpr F kSampleLocationsEnable[] = {{1, 20, 1}};
constexpr F kSampleLocationsGridEnable[] = {{1, 21, 1}};
constexpr M kMultisample[] = {
    {"MultisampleEnable", kPlain, 1, 0, kMultisampleEnable},
    {"Samples", kPlain, 1, 0, kSamples},
    {"AlphaToCoverageEnable", kPlain, 1, 0, kAlphaToCoverageEnable},
    {"AlphaToCoverageDither", kPlain, 1, 0, kAlphaToCoverageDither},
    {"RasterSamples", kPlain, 1, 0, kRasterSamples},
    {"CoverageModulationMode", kPlain, 1, 0, kCoverageModulationMode},
    {"CoverageTruncationEnable", kPlain, 1, 0, kCoverageTruncationEnable},
    {"CoverageToColorEnable", kPlain, 1, 0, kCoverageToColorEnable},
    {"CoverageToColorOutput", kPlain, 1, 0, kCoverageToColorOutput},
    {"SampleLocationsEnable", kPlain, 1, 0, kSampleLocationsEnable},
    {"SampleLocationsGridEnable", kPlain, 1, 0, kSampleLocationsGridEnable},
};

constexpr F kFormat[] = {{1, 0, 10}, {2, 10, 14}};
constexpr F kStreamIndex[] = {{1, 24, 5}};
constexpr M kVertexAttrib[] = {
    {"Format", kPlain, 1, 0, kFormat},
    {"StreamIndex", kPlain, 1, 0, kStreamIndex},
};

constexpr F kStride[] = {{1, 0, 32}};
constexpr F kDivisor[] = {{1, 32, 32}};
constexpr M kVertexStream[] = {
    {"Stride", kPlain, 1, 0, kStride},
    {"Divisor", kPlain, 1, 0, kDivisor},
};

// Defaults are already packed by the tables above, so moving a field means recomputing them. For
// example, 0x14 gives CullFace 0, FrontFace 1, PolygonMode 2 and PolygonOffsetEnables 0.
constexpr PackedStateFamily kFamilies[] = {
    {"nvnPolygonState", 4, 0x14, kPolygon},
    {"nvnColorState", 4, 0x8300, kColor},
    {"nvnChannelMaskState", 4, 0xFFFFFFFF, kChannelMask},
    {"nvnDepthStencilState", 8, 0x88888C40A, kDepthStencil},
    {"nvnBlendState", 8, 0x4844110, kBlend},
    {"nvnMultisampleState", 8, 0x81, kMultisample},
    {"nvnVertexAttribState", 4, 0, kVertexAttrib},
    {"nvnVertexStreamState", 8, 0, kVertexStream},
};

// Shifting a 64-bit value by 64 is undefined in C++, so a full-width field is handled apart.
uint64_t field_mask(uint8_t width) { return width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1; }

// The bases the member's fields are offset from, in order.
std::vector<unsigned> member_bases(const PackedStateMember& member, uint64_t selector) {
  // A face mask of 3 yields both bases, front first, and one with neither low bit set yields none.
  // An index wraps, so 9 selects the same base as 1.
  switch (member.selector) {
    case PackedSelector::Plain: return {0};
    case PackedSelector::Indexed: return {member.stride * (static_cast<uint32_t>(selector) % 8)};
    case PackedSelector::Face: {
      std::vector<unsigned> bases;
      if (selector & 1) bases.push_back(0);
      if (selector & 2) bases.push_back(member.stride);
      return bases;
    }
  }
  return {};
}

// Assembles the bytes little-endian whatever the host's byte order; for a 4-byte family the upper
// half of the result is zero.
Result<uint64_t> read_packed(const lift::Interpreter& interp, uint64_t address, uint8_t size) {
  const auto bytes = QV_TRY(guest_read_view(interp.machine.memory, address, size));
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) value |= uint64_t{bytes[i]} << (8 * i);
  return value;
}

// Writes just the family's own bytes, so whatever follows a 4-byte state stays untouched. The size
// must not exceed the 8-byte buffer.
Result<void> write_packed(lift::Interpreter& interp, uint64_t address, uint8_t size, uint64_t value) {
  std::array<uint8_t, 8> bytes{};
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return write_guest_bytes(interp.machine.memory, address, std::span<const uint8_t>(bytes.data(), size));
}


}  // namespace

std::span<const PackedStateFamily> packed_state_families() { return kFamilies; }

Result<uint64_t> nvn_packed_state(lift::Interpreter& interp) {
  const std::string_view name = nvn_proc_name_view(interp);
  const PackedStateFamily* family = nullptr;
  // One handler serves all the families, so the called proc's name decides which table applies. No
  // prefix begins another, so at most one family matches.
  for (const auto& f : kFamilies)
    if (name.starts_with(f.prefix)) family = &f;
  if (!family) return fail("{} is not modelled", name);
  const std::string_view suffix = name.substr(family->prefix.size());
  const uint64_t object = arg_u64(interp, 0);
  // Must come before the general setter path, where "Defaults" would be looked up as a member and
  // fail. It overwrites the whole word without reading it, so the object may hold anything
  // beforehand.
  if (suffix == "SetDefaults") {
    QV_TRY(write_packed(interp, object, family->size, family->defaults));
    return 0;
  }
  const bool set = suffix.starts_with("Set");
  if (suffix.size() < 3 || (!set && !suffix.starts_with("Get"))) return fail("{} is not modelled", name);
  const PackedStateMember* member = nullptr;
  for (const auto& m : family->members)
    if (m.name == suffix.substr(3)) member = &m;
  if (!member) return fail("{} is not modelled", name);

  // Setters read too, because the word also holds the other members' bits, which must survive the
  // write.
  uint64_t packed = QV_TRY(read_packed(interp, object, family->size));
  // The selector register is fetched even for plain members, where it may hold the value itself;
  // member_bases ignores it then.
  const auto bases = member_bases(*member, arg_u64(interp, member->selector_reg));
  if (set) {
    // A face mask of 3 stores the same arguments for both faces; an empty one leaves the word as
    // it was.
    for (unsigned base : bases)
      for (const auto& field : member->fields) {
        const unsigned at = (base + field.offset) % 64;
        const uint64_t mask = field_mask(field.width);
        // Clears the field, then inserts the argument cut to its width, so an oversized value
        // cannot spill into its neighbours. BlendEnable with index 3 and value 1 turns 0x8300 into
        // 0x8308.
        packed = (packed & ~(mask << at)) | ((arg_u64(interp, field.reg) & mask) << at);
      }
    QV_TRY(write_packed(interp, object, family->size, packed));
    return 0;
  }
  // A getter reports one face: the front when both are asked for, and also when neither is.
  const unsigned base = bases.empty() ? 0 : bases.front();
  const auto value_of = [&](const PackedField& field) {
    return (packed >> ((base + field.offset) % 64)) & field_mask(field.width);
  };
  // A lone field is the call's return value, so no output pointer is read.
  if (member->fields.size() == 1) return value_of(member->fields.front());
  // Each field goes to the address in the register that carries it in the setter.
  for (const auto& field : member->fields) {
    const uint64_t out = arg_u64(interp, field.reg);
    // A null pointer means the caller doesn't want that field; the remaining ones are still
    // written.
    if (out == 0) continue;
    QV_TRY(write_guest_u32(interp.machine.memory, out, static_cast<uint32_t>(value_of(field))));
  }
  return 0;
}

void register_nvn_state(HleRegistry& registry) {
  // The prefix covers every proc of the family, so an unknown suffix also reaches the handler and
  // fails there by name.
  for (const auto& family : kFamilies)
    registry_add_prefix(registry, fmt::format("nvn:{}", family.prefix), hle_handler<nvn_packed_state>,
                        "state packed into the structure's own bytes");
}

}  // namespace qv::boot

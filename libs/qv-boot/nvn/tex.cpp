// NVN texture builders, textures and views, texture and sampler pools and
// their handles, and the family's registrar.
//
// Sections: lookups for the other families; builders; textures; views;
// descriptor pools and registrations; handles; the registrar.

#include <fmt/format.h>

#include <algorithm>

#include "qv-boot/hle/abi.h"
#include "qv-boot/nvn/nvn.h"
#include "qv-boot/nvn/mem.h"
#include "qv-boot/nvn/tex.h"

namespace qv::boot {

namespace {

// Hands the work this family's state and passes its result straight through. The callers here
// return flags or copied records, not references into the maps, so a record they hold stays valid
// after a later call erases or replaces the map entry.
template <typename Work>
decltype(auto) with_textures(lift::Interpreter& interp, Work&& work) {
  return with_family_state<TextureFamilyState>(interp, std::forward<Work>(work));
}

// The part of the called proc's name after the first `family` ("nvnTextureBuilderSet"...).
std::string_view proc_suffix(std::string_view proc, std::string_view family) {
  // For "nvnTextureBuilderSetWidth" and the family "nvnTextureBuilderSet" the match starts at 0
  // and 20 characters are skipped, leaving "Width". A name without the family gives an empty view,
  // which matches no table row here, so the caller ends in not_modelled. The result points into
  // proc's characters and is only good while they are.
  const size_t at = proc.find(family);
  return at == std::string_view::npos ? std::string_view() : proc.substr(at + family.size());
}

// Returning the bare unexpected lets handlers and helpers with any Result value type return it
// directly.
std::unexpected<Error> not_modelled(std::string_view proc) { return fail("{} is not modelled", proc); }

// One readable field of a description. Exactly one of the two member pointers must be set:
// texture_desc_field tests narrow first and otherwise goes through wide without a further test.
struct DescField {
  std::string_view name;
  uint32_t TextureDesc::*narrow = nullptr;
  uint64_t TextureDesc::*wide = nullptr;
};

// Serves both the builder getters and the texture getters, keyed by what follows "Get" in the
// proc's name. The swizzle has no row, so asking for it fails as not modelled. A 64-bit field
// needs the explicit nullptr so that its pointer lands in wide.
constexpr DescField kDescFields[] = {
    {"Target", &TextureDesc::target},
    {"Width", &TextureDesc::width},
    {"Height", &TextureDesc::height},
    {"Depth", &TextureDesc::depth},
    {"Levels", &TextureDesc::levels},
    {"Format", &TextureDesc::format},
    {"Samples", &TextureDesc::samples},
    {"Flags", &TextureDesc::flags},
    {"Stride", &TextureDesc::stride},
    {"DepthStencilMode", &TextureDesc::depth_stencil_mode},
    {"MemoryPool", nullptr, &TextureDesc::memory_pool},
    {"MemoryOffset", nullptr, &TextureDesc::memory_offset},
};

}  // namespace

// ---- Lookups for the other families ------------------------------------------------------------

TextureDesc builder_desc(lift::Interpreter& interp, uint64_t builder) {
  return with_textures(interp, [&](TextureFamilyState& state) {
    const auto found = state.builders.find(builder);
    // A builder with no record reads like a fresh one: Width 1, Levels 1, Format 0.
    return found == state.builders.end() ? TextureDesc{} : found->second;
  });
}

// The description is a copy, so callers can go on to other families' state, as nvn_texture_get
// does, without holding on to this one.
std::optional<TextureDesc> texture_record(lift::Interpreter& interp, uint64_t texture) {
  return with_textures(interp, [&](TextureFamilyState& state) -> std::optional<TextureDesc> {
    const auto found = state.textures.find(texture);
    if (found == state.textures.end()) return std::nullopt;
    return found->second;
  });
}

std::optional<uint64_t> texture_desc_field(const TextureDesc& desc, std::string_view name) {
  // Both arms of the conditional widen to 64 bits without sign extension, so a stored width of
  // 0xFFFFFFFF comes back as 0x00000000FFFFFFFF.
  for (const auto& field : kDescFields)
    if (field.name == name) return field.narrow ? desc.*field.narrow : desc.*field.wide;
  return std::nullopt;
}

uint32_t recorded_view_argument(lift::Interpreter& interp, uint64_t view, std::string_view setter, unsigned index) {
  // Index 0 is the setter's first argument after the view itself, the same numbering
  // nvn_texture_view_get uses. The index is not checked against the recorded words, so it must
  // name an argument the setter has.
  const auto words = nvn_recorded_call(interp, view, setter);
  return words ? static_cast<uint32_t>((*words)[index]) : 0;
}

// Only the first word of each setter is taken; the second one, which the view getters also report,
// plays no part. The two are independent: a view with layers set but no levels gives level 0 and
// the recorded layer.
ViewLevelLayer view_level_and_layer(lift::Interpreter& interp, uint64_t view) {
  if (view == 0) return {};
  return {recorded_view_argument(interp, view, "nvnTextureViewSetLevels", 0),
          recorded_view_argument(interp, view, "nvnTextureViewSetLayers", 0)};
}

// The address is worked out from the pool on each call, since the description keeps only the pool
// object and the offset. This is the guest address for reaching texels; the GPU address the game
// asks for is computed in nvn_texture_get.
std::optional<uint64_t> texture_storage_address(lift::Interpreter& interp, const TextureDesc& desc) {
  return pool_guest_address(interp, desc.memory_pool, desc.memory_offset);
}

namespace {

// ---- Builders ------------------------------------------------------------------------------------
// A setter stores the low 32 bits of its register in a u32 field; Storage
// keeps whole registers.

struct SetterRow {
  // The suffix must equal the rest of the proc's name exactly, so "Size2D" cannot be taken for
  // "Size1D". The function gets the whole register array: x[0] is the builder and the setter's own
  // arguments start at x[1].
  std::string_view suffix;
  void (*apply)(TextureDesc&, const std::array<uint64_t, 31>& x);
};

// Rows with an empty body accept the call and leave the record as it was. The size setters change
// only the dimensions they name: Size3D(64, 64, 8) followed by Size2D(32, 32) gives 32x32 with
// depth still 8. The lambdas must stay free of captures to convert to the plain function pointer.
constexpr SetterRow kBuilderSetters[] = {
    {"Device", [](TextureDesc&, const auto&) {}},
    {"Flags", [](TextureDesc& d, const auto& x) { d.flags = static_cast<uint32_t>(x[1]); }},
    {"Width", [](TextureDesc& d, const auto& x) { d.width = static_cast<uint32_t>(x[1]); }},
    {"Height", [](TextureDesc& d, const auto& x) { d.height = static_cast<uint32_t>(x[1]); }},
    {"Depth", [](TextureDesc& d, const auto& x) { d.depth = static_cast<uint32_t>(x[1]); }},
    {"Size1D", [](TextureDesc& d, const auto& x) { d.width = static_cast<uint32_t>(x[1]); }},
    {"Size2D",
     [](TextureDesc& d, const auto& x) {
       d.width = static_cast<uint32_t>(x[1]);
       d.height = static_cast<uint32_t>(x[2]);
     }},
    {"Size3D",
     [](TextureDesc& d, const auto& x) {
       d.width = static_cast<uint32_t>(x[1]);
       d.height = static_cast<uint32_t>(x[2]);
       d.depth = static_cast<uint32_t>(x[3]);
     }},
    {"Target", [](TextureDesc& d, const auto& x) { d.target = static_cast<uint32_t>(x[1]); }},
    {"Levels", [](TextureDesc& d, const auto& x) { d.levels = static_cast<uint32_t>(x[1]); }},
    {"Format", [](TextureDesc& d, const auto& x) { d.format = static_cast<uint32_t>(x[1]); }},
    {"Samples", [](TextureDesc& d, const auto& x) { d.samples = static_cast<uint32_t>(x[1]); }},
    {"Stride", [](TextureDesc& d, const auto& x) { d.stride = static_cast<uint32_t>(x[1]); }},
    {"DepthStencilMode", [](TextureDesc& d, const auto& x) { d.depth_stencil_mode = static_cast<uint32_t>(x[1]); }},
    {"Swizzle",
     [](TextureDesc& d, const auto& x) {
       // x1 to x4 become swizzle[0] to swizzle[3], in r, g, b, a order.
       for (unsigned i = 0; i < 4; ++i) d.swizzle[i] = static_cast<uint32_t>(x[1 + i]);
     }},
    {"Storage",
     [](TextureDesc& d, const auto& x) {
       // The pool is a guest object address and later the key into the memory family's pools, so
       // cutting it to 32 bits would make that lookup miss.
       d.memory_pool = x[1];
       d.memory_offset = x[2];
     }},
    {"GLTextureName", [](TextureDesc&, const auto&) {}},
    {"PackagedTextureData", [](TextureDesc&, const auto&) {}},
    {"PackagedTextureLayout", [](TextureDesc&, const auto&) {}},
};

// One handler serves every builder setter: it is registered by prefix and picks the action from
// the name the guest called.
Result<uint64_t> nvn_texture_builder_set(lift::Interpreter& interp) {
  const std::string_view proc = nvn_proc_name_view(interp);
  const std::string_view suffix = proc_suffix(proc, "nvnTextureBuilderSet");
  const uint64_t builder = arg_u64(interp, 0);
  const auto& x = interp.cpu.x;
  const bool known = with_textures(interp, [&](TextureFamilyState& state) {
    // Handled ahead of the table because it replaces the whole record, storage and swizzle
    // included, whether or not the builder was seen before.
    if (suffix == "Defaults") {
      state.builders[builder] = TextureDesc{};
      return true;
    }
    // Creates a default record on the first setter and keeps an existing one. If no row matches,
    // the new record stays, but it reads the same as having none.
    auto& desc = state.builders.try_emplace(builder).first->second;
    for (const auto& row : kBuilderSetters) {
      if (row.suffix != suffix) continue;
      row.apply(desc, x);
      return true;
    }
    return false;
  });
  if (!known) return not_modelled(proc);
  return 0;
}

// Reading goes through builder_desc, so a getter on an unknown builder answers with a default and
// adds nothing to the map. Only an unknown field name fails.
Result<uint64_t> nvn_texture_builder_get(lift::Interpreter& interp) {
  const std::string_view proc = nvn_proc_name_view(interp);
  const auto value = texture_desc_field(builder_desc(interp, arg_u64(interp, 0)),
                                        proc_suffix(proc, "nvnTextureBuilderGet"));
  if (!value) return not_modelled(proc);
  return *value;
}

// The size is computed from the builder's current fields on each call, so it follows any setter
// made since the last one. A description that cannot be laid out fails the call, with the proc's
// name added to the error.
Result<uint64_t> nvn_storage_size(lift::Interpreter& interp) {
  const auto layout =
      QV_TRY_CONTEXT(compute_texture_layout(builder_desc(interp, arg_u64(interp, 0))), "nvnTextureBuilderGetStorageSize");
  return texture_storage_size(layout);
}

// The answer is the same 512 bytes for every builder, so the builder argument is not looked at.
void nvn_storage_alignment(HleResult& result, lift::Interpreter&) { result = HleResult::Ok{kTextureStorageAlignment}; }

// ---- Textures ------------------------------------------------------------------------------------

Result<uint64_t> nvn_texture_initialize(lift::Interpreter& interp) {
  // x0 is the texture and x1 the builder. The texture takes a snapshot: setters called on the
  // builder afterwards do not reach it, and the game may reuse the builder for the next texture.
  const TextureDesc desc = builder_desc(interp, arg_u64(interp, 1));
  // The layout itself is dropped; computing it here rejects a bad description before anything is
  // stored, so a failed call leaves any earlier record at this address as it was.
  QV_TRY_CONTEXT(compute_texture_layout(desc), "nvnTextureInitialize");
  // Initializing again at the same address replaces the old description.
  with_textures(interp, [&](TextureFamilyState& state) { state.textures[arg_u64(interp, 0)] = desc; });
  return 1;
}

// An address with no record is accepted and changes nothing. Only the description goes; the texels
// belong to the memory pool.
void nvn_texture_finalize(HleResult& result, lift::Interpreter& interp) {
  with_textures(interp, [&](TextureFamilyState& state) { state.textures.erase(arg_u64(interp, 0)); });
  result = HleResult::Ok{0};
}

Result<uint64_t> nvn_texture_get(lift::Interpreter& interp) {
  const std::string_view proc = nvn_proc_name_view(interp);
  const uint64_t texture = arg_u64(interp, 0);
  const auto desc = texture_record(interp, texture);
  // Unlike a builder, a texture has no defaults to fall back on, so a getter without a record is
  // an error.
  if (!desc) return fail("{} on texture {:#x}, which was never initialized", proc, texture);
  const std::string_view suffix = proc_suffix(proc, "nvnTextureGet");
  if (suffix == "TextureAddress") {
    // The address reported to the game is a GPU one: a pool at GPU address 0x100000 and an offset
    // of 0x2000 give 0x102000. It is resolved now, so the pool must still have its record;
    // otherwise the call fails.
    const auto gpu = with_family_state<NvnMemoryState>(interp, [&](NvnMemoryState& memory) -> std::optional<uint64_t> {
      const auto pool = memory.pools.find(desc->memory_pool);
      if (pool == memory.pools.end()) return std::nullopt;
      return pool->second.gpu_address;
    });
    if (!gpu) return not_modelled(proc);
    return *gpu + desc->memory_offset;
  }
  if (suffix == "StorageSize") {
    // nvnTextureInitialize computed this same layout before storing the description.
    const auto layout = compute_texture_layout(*desc);
    if (!layout) return not_modelled(proc);
    return texture_storage_size(*layout);
  }
  const auto value = texture_desc_field(*desc, suffix);
  if (!value) return not_modelled(proc);
  return *value;
}

// transfer_texels reads x0 to x3 from the registers itself, so the four wrappers differ only in
// direction and strides. Zero strides mean tightly packed data.
Result<uint64_t> nvn_write_texels(lift::Interpreter& interp) {
  QV_TRY(transfer_texels(interp, TexelDirection::Write, 0, 0));
  return 0;
}
// The strided forms carry two more arguments, the row stride in x4 and the image stride in x5.
Result<uint64_t> nvn_write_texels_strided(lift::Interpreter& interp) {
  QV_TRY(transfer_texels(interp, TexelDirection::Write, arg_u64(interp, 4), arg_u64(interp, 5)));
  return 0;
}
Result<uint64_t> nvn_read_texels(lift::Interpreter& interp) {
  QV_TRY(transfer_texels(interp, TexelDirection::Read, 0, 0));
  return 0;
}
Result<uint64_t> nvn_read_texels_strided(lift::Interpreter& interp) {
  QV_TRY(transfer_texels(interp, TexelDirection::Read, arg_u64(interp, 4), arg_u64(interp, 5)));
  return 0;
}

// ---- Views ---------------------------------------------------------------------------------------
// Views have no record here: their setters are recorded per view, and a
// getter writes what its setter recorded to the output addresses.

constexpr std::pair<std::string_view, unsigned> kViewGetters[] = {
    {"DepthStencilMode", 1}, {"Swizzle", 4}, {"Levels", 2}, {"Layers", 2}, {"Format", 1}, {"Target", 1},
};

Result<uint64_t> nvn_texture_view_get(lift::Interpreter& interp) {
  const std::string_view proc = nvn_proc_name_view(interp);
  const std::string_view suffix = proc_suffix(proc, "nvnTextureViewGet");
  // The number beside each name says how many words the setter recorded and how many output
  // addresses the getter takes.
  const auto getter = std::ranges::find(kViewGetters, suffix, &std::pair<std::string_view, unsigned>::first);
  if (getter == std::end(kViewGetters)) return not_modelled(proc);
  const auto words = nvn_recorded_call(interp, arg_u64(interp, 0), setter_name_for(proc));
  // A property never set on this view returns 0 and leaves the output addresses untouched, so the
  // game can tell it from one that was set to zero.
  if (!words) return 0;
  for (unsigned i = 0; i < getter->second; ++i) {
    // Outputs start at x1, after the view. A null address skips just that word: Levels with x1 = 0
    // still writes its second word to x2. A failing write ends the call with the earlier outputs
    // already written.
    const uint64_t out = arg_u64(interp, 1 + i);
    if (out != 0) QV_TRY(write_guest_u32(interp.machine.memory, out, static_cast<uint32_t>((*words)[i])));
  }
  return 1;
}

// ---- Descriptor pools and registrations -------------------------------------------------------------
// Descriptors are never written: the host keeps what each pool was given and
// what was registered in which slot.

template <std::map<uint64_t, DescriptorPoolRecord> TextureFamilyState::*Pools>
void pool_initialize(HleResult& result, lift::Interpreter& interp) {
  // The template argument chooses the map, so texture and sampler pools share this body. x1 is the
  // memory pool, x2 the offset and the low half of x3 the descriptor count; the record is stored
  // under the pool object in x0, replacing any earlier one.
  const DescriptorPoolRecord record{arg_u64(interp, 1), arg_u64(interp, 2), arg_u32(interp, 3)};
  with_textures(interp, [&](TextureFamilyState& state) { (state.*Pools)[arg_u64(interp, 0)] = record; });
  result = HleResult::Ok{1};
}

Result<uint64_t> nvn_pool_getter(lift::Interpreter& interp) {
  const std::string_view proc = nvn_proc_name_view(interp);
  const uint64_t pool = arg_u64(interp, 0);
  // Both kinds of pool share this getter, and only the called name tells them apart; anything not
  // starting with "nvnSamplerPool" is looked up among the texture pools.
  const bool sampler = proc.size() > 13 && proc.starts_with("nvnSamplerPool");
  const auto record = with_textures(interp, [&](TextureFamilyState& state) -> std::optional<DescriptorPoolRecord> {
    const auto& pools = sampler ? state.sampler_pools : state.texture_pools;
    const auto found = pools.find(pool);
    if (found == pools.end()) return std::nullopt;
    return found->second;
  });
  if (!record) return fail("{} on pool {:#x}, which was never initialized", proc, pool);
  // "nvnSamplerPoolGetMemoryOffset" leaves "MemoryOffset". The names are compared by hand because
  // a pool record is not a TextureDesc, so kDescFields does not apply.
  const size_t get = proc.rfind("Get");
  const std::string_view value = get == std::string_view::npos ? std::string_view() : proc.substr(get + 3);
  if (value == "MemoryPool") return record->memory_pool;
  if (value == "MemoryOffset") return record->memory_offset;
  if (value == "Size") return record->descriptors;
  return not_modelled(proc);
}

// Named instances of the template, so the table below can list them like ordinary handlers.
constexpr auto nvn_texture_pool_initialize = pool_initialize<&TextureFamilyState::texture_pools>;
constexpr auto nvn_sampler_pool_initialize = pool_initialize<&TextureFamilyState::sampler_pools>;

// Registered for both finalizers. Erasing a missing key does nothing, so there is no need to know
// which kind of pool x0 is. Only the pool records are touched; slot registrations live in maps of
// their own.
void nvn_pool_finalize(HleResult& result, lift::Interpreter& interp) {
  with_textures(interp, [&](TextureFamilyState& state) {
    state.texture_pools.erase(arg_u64(interp, 0));
    state.sampler_pools.erase(arg_u64(interp, 0));
  });
  result = HleResult::Ok{0};
}

// Textures and images both come here and share one map, so registering an image in a slot replaces
// the texture that was there. The pool's own record is not consulted, so this does not depend on
// the pool having been initialized first.
void nvn_register_texture(HleResult& result, lift::Interpreter& interp) {
  const PoolSlot slot{arg_u64(interp, 0), arg_u32(interp, 1)};
  const TextureRegistration registration{arg_u64(interp, 2), arg_u64(interp, 3)};
  with_textures(interp, [&](TextureFamilyState& state) { state.texture_registrations[slot] = registration; });
  result = HleResult::Ok{0};
}

// The stored address may be a sampler or a sampler builder, and the map does not say which; a
// reader has to find out from the address.
void nvn_register_sampler(HleResult& result, lift::Interpreter& interp) {
  const PoolSlot slot{arg_u64(interp, 0), arg_u32(interp, 1)};
  with_textures(interp, [&](TextureFamilyState& state) { state.sampler_registrations[slot] = arg_u64(interp, 2); });
  result = HleResult::Ok{0};
}

// ---- Handles ---------------------------------------------------------------------------------------
// A texture handle is the texture slot in bits 0-19 and the sampler slot's
// low 12 bits in bits 20-31; a separate handle is the slot's low 20 bits.

constexpr uint64_t kSlotMask = 0xFFFFF;

// The shift is done in 32 bits so that sampler bits above the low 12 fall off. Texture 0x101 with
// sampler 0x102 gives 0x10200101, while sampler 0x1001 contributes only 0x00100000. Widening
// before the shift would let those bits reach the upper half of the handle.
void nvn_texture_handle(HleResult& result, lift::Interpreter& interp) {
  const uint32_t sampler = arg_u32(interp, 2) << 20;
  result = HleResult::Ok{uint64_t{sampler} | (arg_u64(interp, 1) & kSlotMask)};
}

// Texture, sampler, image and texel fetch handles all use this form. A separate sampler handle
// therefore keeps its slot in the low bits, not at bit 20 as in a combined handle.
void nvn_separate_handle(HleResult& result, lift::Interpreter& interp) {
  result = HleResult::Ok{arg_u64(interp, 1) & kSlotMask};
}

// ---- The registrar ----------------------------------------------------------------------------------

constexpr std::string_view kTiled = "tiled into the texture's block-linear storage";
constexpr std::string_view kReadBack = "read back out of the block-linear storage";
// Why flush and invalidate can simply return zero: texel reads and writes work on guest memory
// directly, so there is no second copy to bring up to date.
constexpr std::string_view kCoherent = "guest memory is read in place, so it is coherent";
constexpr std::string_view kSlotsOnHost = "descriptor slots kept on the host";
constexpr std::string_view kDescriptorPool = "the pool the descriptors live in";
constexpr std::string_view kDescriptorOffset = "the descriptors' offset";
constexpr std::string_view kDescriptorCount = "the descriptor count";

// Functions that return a Result are wrapped in hle_handler; those that fill in the HleResult
// themselves are listed bare. A new row must use the form that fits its function's signature.
constexpr HleTableRow kTexRows[] = {
    {"nvnTextureBuilderGetStorageSize", hle_handler<nvn_storage_size>, "block-linear size by the GPU's tiling rules"},
    {"nvnTextureBuilderGetStorageAlignment", nvn_storage_alignment, "one GOB"},
    {"nvnTextureInitialize", hle_handler<nvn_texture_initialize>,
     "a texture over pool storage, for formats the host knows"},
    {"nvnTextureFinalize", nvn_texture_finalize, "forgets the texture"},
    {"nvnTextureWriteTexels", hle_handler<nvn_write_texels>, kTiled},
    {"nvnTextureWriteTexelsStrided", hle_handler<nvn_write_texels_strided>, kTiled},
    {"nvnTextureReadTexels", hle_handler<nvn_read_texels>, kReadBack},
    {"nvnTextureReadTexelsStrided", hle_handler<nvn_read_texels_strided>, kReadBack},
    {"nvnTextureFlushTexels", hle_return_zero, kCoherent},
    {"nvnTextureInvalidateTexels", hle_return_zero, kCoherent},
    {"nvnTexturePoolInitialize", nvn_texture_pool_initialize, kSlotsOnHost},
    {"nvnSamplerPoolInitialize", nvn_sampler_pool_initialize, kSlotsOnHost},
    {"nvnTexturePoolGetMemoryPool", hle_handler<nvn_pool_getter>, kDescriptorPool},
    {"nvnTexturePoolGetMemoryOffset", hle_handler<nvn_pool_getter>, kDescriptorOffset},
    {"nvnTexturePoolGetSize", hle_handler<nvn_pool_getter>, kDescriptorCount},
    {"nvnSamplerPoolGetMemoryPool", hle_handler<nvn_pool_getter>, kDescriptorPool},
    {"nvnSamplerPoolGetMemoryOffset", hle_handler<nvn_pool_getter>, kDescriptorOffset},
    {"nvnSamplerPoolGetSize", hle_handler<nvn_pool_getter>, kDescriptorCount},
    {"nvnTexturePoolFinalize", nvn_pool_finalize, "forgets the pool"},
    {"nvnSamplerPoolFinalize", nvn_pool_finalize, "forgets the pool"},
    {"nvnTexturePoolRegisterTexture", nvn_register_texture, "slot to texture, kept on the host"},
    {"nvnTexturePoolRegisterImage", nvn_register_texture, "slot to image, kept on the host"},
    {"nvnSamplerPoolRegisterSampler", nvn_register_sampler, "slot to sampler, kept on the host"},
    {"nvnSamplerPoolRegisterSamplerBuilder", nvn_register_sampler, "slot to sampler state, kept on the host"},
    {"nvnDeviceGetTextureHandle", nvn_texture_handle, "texture index low 20 bits, sampler index above"},
    {"nvnDeviceGetSeparateTextureHandle", nvn_separate_handle, "texture index"},
    {"nvnDeviceGetSeparateSamplerHandle", nvn_separate_handle, "sampler index"},
    {"nvnDeviceGetImageHandle", nvn_separate_handle, "image index"},
    {"nvnDeviceGetTexelFetchHandle", nvn_separate_handle, "texture index"},
};

}  // namespace

// Prefixes cover the families whose handler reads the called name, and the table covers the rest.
// nvnTextureBuilderGetStorageSize and its alignment twin also fall under the builder getter
// prefix, where their suffixes have no field, so their exact rows have to win over the prefix.
void register_nvn_tex(HleRegistry& registry) {
  // View setters only have their arguments recorded; nvn_texture_view_get and view_level_and_layer
  // read them back by setter name.
  registry_add_prefix(registry, "nvn:nvnTextureViewSet", nvn_record_setter, "texture view state on the host");
  registry_add_prefix(registry, "nvn:nvnTextureViewGet", hle_handler<nvn_texture_view_get>,
                      "texture view state on the host");
  registry_add_prefix(registry, "nvn:nvnTextureBuilderSet", hle_handler<nvn_texture_builder_set>,
                      "texture builder state on the host");
  registry_add_prefix(registry, "nvn:nvnTextureBuilderGet", hle_handler<nvn_texture_builder_get>,
                      "texture builder state on the host");
  registry_add_prefix(registry, "nvn:nvnTextureGet", hle_handler<nvn_texture_get>, "texture state on the host");
  register_nvn_rows(registry, kTexRows);
}

}  // namespace qv::boot

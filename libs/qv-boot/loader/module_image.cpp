/*
 * Lays out a module's three segments in one address space, answers bounded reads from it and lists
 * where a run may enter. Text starts at 0 and the other two at the next page boundaries, so read
 * can tell from an address which segment it means. entry_points looks names up in the linked
 * exports, so it belongs after linking.
 */
#include "qv-boot/loader/module_image.h"

#include "qv-core/utf8.h"
#include "qv-lift/decoder.h"

namespace qv::boot {
namespace {

// A multiple stays as it is: 0x1000 gives 0x1000, 0x1001 gives 0x2000.
uint64_t round_up_page(uint64_t v) { return (v + kSegmentAlign - 1) / kSegmentAlign * kSegmentAlign; }

// [start, start + size) holds [address, address + n)? Written so nothing wraps.
bool holds(uint64_t start, uint64_t size, uint64_t address, uint64_t n) {
  // The size test must come before the subtraction, or size - n could wrap.
  return address >= start && n <= size && address - start <= size - n;
}

}  // namespace

std::optional<ByteSpan> ModuleImage::read(uint64_t address, uint64_t n) const {
  if (n == 0) return std::nullopt;
  if (holds(0, text.size(), address, n)) return ByteSpan(text).subspan(address, n);
  if (holds(rodata_base, rodata.size(), address, n)) return ByteSpan(rodata).subspan(address - rodata_base, n);
  if (holds(data_base, data.size(), address, n)) return ByteSpan(data).subspan(address - data_base, n);
  return std::nullopt;
}

ModuleImage new_module_image(std::string_view name, Bytes text, Bytes rodata, Bytes data) {
  ModuleImage image;
  image.name = utf8_lossy(name);
  // Sizes are taken before the moves below empty the parameters.
  image.rodata_base = round_up_page(text.size());
  image.data_base = round_up_page(image.rodata_base + rodata.size());
  image.text = std::move(text);
  image.rodata = std::move(rodata);
  image.data = std::move(data);
  return image;
}

std::vector<EntryPoint> entry_points(const ModuleImage& image) {
  auto exported = [&](std::string_view name) -> const ExportSymbol* {
    for (const auto& e : image.link.exports)
      if (e.name == name) return &e;
    return nullptr;
  };
  std::vector<EntryPoint> entries;
  if (const auto* init = exported("nninitStartup")) entries.push_back({"nninitStartup", init->address});

  // A module that starts with a non-instruction word followed by a pointer
  // into rodata (its MOD0 offset) has its real entry at 0x40.
  uint64_t module_entry = 0;
  // 68 bytes is the least that holds a whole instruction at 0x40.
  if (image.text.size() >= 68) {
    const uint32_t first = load_le<uint32_t>(image.text.data());
    const uint64_t second = load_le<uint32_t>(image.text.data() + 4);
    const auto kind = lift::decode_a64(first, 0).kind;
    const bool not_code = kind == lift::Kind::Unsupported || kind == lift::Kind::Unallocated;
    if (not_code && holds(image.rodata_base, image.rodata.size(), second, 1)) module_entry = 0x40;
  }
  entries.push_back({"module entry", module_entry});

  if (const auto* main = exported("nnMain")) entries.push_back({"nnMain", main->address});
  return entries;
}

}  // namespace qv::boot

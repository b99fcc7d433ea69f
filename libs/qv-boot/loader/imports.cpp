/*
 * Turns the dynamic-link tables of a module image into a LinkInfo, and later writes the relative
 * relocations into guest memory at a chosen base. In link_module, the MOD0 header gives the
 * dynamic array, whose tags give the table addresses and sizes; the jump-slot, RELA, RELR and
 * export readers then add to one shared LinkInfo. Overflowed or unreadable addresses travel as
 * empty optionals, so bad input ends a table or drops an entry instead of failing the link.
 * apply_relative_relocations walks the recorded lists, not the tables, so the image must be linked
 * first.
 */
#include "qv-boot/hle/host_state.h"
#include "qv-boot/loader/imports.h"

#include <algorithm>
#include <bit>
#include <map>

#include <fmt/format.h>

#include "qv-boot/loader/module_image.h"
#include "qv-core/utf8.h"
#include "qv-lift/interpreter.h"

namespace qv::boot {
namespace {

using namespace elf;

// A MOD0 candidate whose dynamic array would start below this address is passed over.
constexpr uint64_t kMinDynamicAddress = 0x1000;
// Reaching this limit ends the array quietly, without the truncation warning; 256 entries of 16
// bytes are 4096 bytes.
constexpr int kMaxDynamicEntries = 256;
constexpr uint64_t kMaxSymbols = 0x100000;
// The terminating zero must lie within these bytes, so the longest raw name accepted is 511 bytes.
constexpr uint64_t kMaxNameBytes = 512;
constexpr char kNoMod0[] = "no MOD0 structure in .rodata";

// base + index * stride, or nothing when that passes 2^64.
std::optional<uint64_t> element(uint64_t base, uint64_t index, uint64_t stride) {
  uint64_t offset = 0;
  uint64_t address = 0;
  if (__builtin_mul_overflow(index, stride, &offset) || __builtin_add_overflow(base, offset, &address))
    return std::nullopt;
  return address;
}

std::optional<uint64_t> plus(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

template <typename T>
std::optional<T> read_at(const ModuleImage& image, std::optional<uint64_t> address) {
  // An empty address gives an empty result, so callers can pass in a sum that overflowed without
  // checking it first.
  if (!address) return std::nullopt;
  return image.read_le<T>(*address);
}

// The bytes from `address` to the end of the segment holding that byte.
ByteSpan segment_tail(const ModuleImage& image, uint64_t address) {
  const std::pair<uint64_t, const Bytes*> segments[] = {
      {0, &image.text}, {image.rodata_base, &image.rodata}, {image.data_base, &image.data}};
  for (const auto& [start, bytes] : segments) {
    // Comparing the distance from the start, not a computed end address, keeps the test free of
    // wrapping; an empty segment matches nothing.
    if (address >= start && address - start < bytes->size()) return ByteSpan(*bytes).subspan(address - start);
  }
  return {};
}

// Finds the MOD0 header and its dynamic array; false (with the warning) when none is usable.
bool find_mod0(const ModuleImage& image, LinkInfo& link) {
  const Bytes& ro = image.rodata;
  if (ro.size() < 32) {
    link.warnings.emplace_back(kNoMod0);
    return false;
  }
  static constexpr uint8_t kMagic[] = {'M', 'O', 'D', '0'};
  auto from = ro.begin();
  while (true) {
    auto hit = std::search(from, ro.end(), std::begin(kMagic), std::end(kMagic));
    if (hit == ro.end()) {
      link.warnings.emplace_back(kNoMod0);
      return false;
    }
    const uint64_t c = static_cast<uint64_t>(hit - ro.begin());
    const uint64_t header = image.rodata_base + c;
    const auto offset = read_at<uint32_t>(image, plus(header, 4));
    // The offset is unsigned and counts from the header itself: a header at 0x5000 with offset
    // 0x2000 puts the array at 0x7000.
    const auto dynamic = offset ? plus(header, *offset) : std::nullopt;
    if (dynamic && *dynamic >= kMinDynamicAddress && image.read(*dynamic, 8)) {
      link.mod0 = header;
      link.dynamic = *dynamic;
      // The bss bounds are optional: a header cut off after its dynamic offset still counts as
      // found, with these fields left empty.
      if (auto start = read_at<uint32_t>(image, plus(header, 8))) link.bss_start = plus(header, *start);
      if (auto end = read_at<uint32_t>(image, plus(header, 12))) link.bss_end = plus(header, *end);
      return true;
    }
    // A false "MOD0" too close to the end to be followed by a whole header ends the search.
    if (c + 36 > ro.size()) {
      link.warnings.emplace_back(kNoMod0);
      return false;
    }
    // The magic cannot overlap itself, so skipping all four bytes misses no candidate.
    from = hit + 4;
  }
}

// Tag -> value of the dynamic array, the first occurrence of a tag winning.
std::map<uint64_t, uint64_t> read_dynamic(const ModuleImage& image, uint64_t dynamic, LinkInfo& link) {
  std::map<uint64_t, uint64_t> tags;
  for (int i = 0; i < kMaxDynamicEntries; ++i) {
    const auto entry = element(dynamic, static_cast<uint64_t>(i), 16);
    const auto tag = read_at<uint64_t>(image, entry);
    const auto value = entry ? read_at<uint64_t>(image, plus(*entry, 8)) : std::nullopt;
    // Tags read so far are kept, so a truncated array can still be linked from what it gave.
    if (!tag || !value) {
      link.warnings.push_back(fmt::format("dynamic array truncated at {:#x}", entry.value_or(dynamic)));
      break;
    }
    // The terminator is not stored, so an array that starts with it comes back empty and
    // link_module stops there.
    if (*tag == DT_NULL) break;
    tags.emplace(*tag, *value);
  }
  return tags;
}

// Bundles what a name lookup by symbol index needs. It refers to the image instead of copying it,
// so the image must outlive it; an strsz of 0 turns off the check on name offsets.
struct SymbolTable {
  const ModuleImage& image;
  uint64_t symtab;
  uint64_t strtab;
  uint64_t strsz;
  uint64_t entry_size;

  std::optional<std::string> name(uint64_t index) const {
    // strsz goes before strtab here, the reverse of the field order; both are uint64_t, so a swap
    // would still compile.
    return read_symbol_name(image, symtab, entry_size, strsz, strtab, index);
  }
};

void read_jump_slots(const SymbolTable& symbols, uint64_t jmprel, uint64_t size, LinkInfo& link) {
  // The division drops a trailing partial entry: 50 bytes hold two entries of 24.
  const uint64_t count = size / kRelaBytes;
  for (uint64_t i = 0; i < count; ++i) {
    const auto entry = element(jmprel, i, kRelaBytes);
    const auto offset = read_at<uint64_t>(symbols.image, entry);
    const auto info = entry ? read_at<uint64_t>(symbols.image, plus(*entry, 8)) : std::nullopt;
    if (!offset || !info) break;
    // The symbol index sits above the relocation type: 0x500000402 is symbol 5 with type 0x402,
    // R_AARCH64_JUMP_SLOT.
    const uint64_t symbol = *info >> 32;
    if (symbol == 0) continue;
    auto name = symbols.name(symbol);
    // An unreadable name loses just this import, while an unreadable entry above ends the table.
    if (!name) continue;
    link.imports.push_back({std::move(*name), *offset, static_cast<uint32_t>(*info)});
  }
  // Entries for the same slot keep their table order.
  std::stable_sort(link.imports.begin(), link.imports.end(),
                   [](const ImportSlot& a, const ImportSlot& b) { return a.slot < b.slot; });
}

void read_rela(const SymbolTable& symbols, uint64_t rela, uint64_t size, LinkInfo& link) {
  const uint64_t count = size / kRelaBytes;
  for (uint64_t i = 0; i < count; ++i) {
    const auto entry = element(rela, i, kRelaBytes);
    const auto info = entry ? read_at<uint64_t>(symbols.image, plus(*entry, 8)) : std::nullopt;
    // Only an unreadable info word ends the table; a missing offset or addend drops the record
    // below but still leaves the entry counted.
    if (!info) break;
    const auto offset = read_at<uint64_t>(symbols.image, entry);
    const auto addend = read_at<int64_t>(symbols.image, plus(*entry, 16));
    const uint64_t symbol = *info >> 32;
    switch (static_cast<uint32_t>(*info)) {
      case R_AARCH64_ABS64:
      case R_AARCH64_GLOB_DAT: {
        if (symbol == 0) break;
        // Counted before the name lookup, so the count can exceed the number of recorded symbol
        // relocations.
        ++link.symbol_relocation_count;
        auto name = symbols.name(symbol);
        if (offset && addend && name) link.symbol_relocations.push_back({std::move(*name), *offset, *addend});
        break;
      }
      case R_AARCH64_RELATIVE:
        ++link.relative_relocation_count;
        if (offset && addend) link.relative_relocations.push_back({*offset, *addend});
        break;
      default:
        // Other types are counted when they name a symbol, but no record of them is kept.
        if (symbol != 0) ++link.symbol_relocation_count;
        break;
    }
  }
}

void read_relr(const ModuleImage& image, uint64_t relr, uint64_t size, LinkInfo& link) {
  const uint64_t count = size / 8;
  for (uint64_t i = 0; i < count; ++i) {
    const auto entry = read_at<uint64_t>(image, element(relr, i, 8));
    if (!entry) break;
    // Worked example for the count: 0x2000 is even and adds 1, while 0xB has bits 0, 1 and 3 set
    // and adds 3 - 1 = 2.
    link.relr_entries.push_back(*entry);
    // An address names one place, a bitmap one per bit set above its marker bit.
    link.relative_relocation_count += (*entry & 1) == 0 ? 1 : std::popcount(*entry) - 1;
  }
}

void read_exports(const SymbolTable& symbols, uint64_t count, LinkInfo& link) {
  count = std::min(count, kMaxSymbols);
  // Index 0 is the reserved null symbol of an ELF table.
  for (uint64_t i = 1; i < count; ++i) {
    const auto symbol = element(symbols.symtab, i, symbols.entry_size);
    if (!symbol) break;
    const auto info = symbols.image.read_le<uint8_t>(*symbol + 4);
    const auto section = read_at<uint16_t>(symbols.image, plus(*symbol, 6));
    const auto value = read_at<uint64_t>(symbols.image, plus(*symbol, 8));
    const auto size = read_at<uint64_t>(symbols.image, plus(*symbol, 16));
    if (!info || !section || !value || !size) break;
    // Section index 0 marks a symbol this module does not define, so it is no export.
    if (*section == 0 || *value == 0) continue;
    auto name = symbols.name(i);
    if (!name) continue;
    // The low four bits of st_info are the symbol type, the high four its binding: 0x12 gives kind
    // 2, a function.
    link.exports.push_back({std::move(*name), *value, *size, static_cast<uint8_t>(*info & 0xF)});
  }
  std::stable_sort(link.exports.begin(), link.exports.end(),
                   [](const ExportSymbol& a, const ExportSymbol& b) { return a.address < b.address; });
}

}  // namespace

std::string shown_guest_text(std::string_view bytes) { return escape_controls(utf8_lossy(bytes)); }

std::optional<std::string> read_symbol_name(const ModuleImage& image, uint64_t symtab, uint64_t entry_size,
                                            uint64_t strsz, uint64_t strtab, uint64_t index) {
  const auto st_name = read_at<uint32_t>(image, element(symtab, index, entry_size));
  if (!st_name) return std::nullopt;
  if (strsz != 0 && *st_name >= strsz) return std::nullopt;
  const auto start = plus(strtab, *st_name);
  if (!start) return std::nullopt;
  ByteSpan tail = segment_tail(image, *start);
  tail = tail.first(std::min<uint64_t>(tail.size(), kMaxNameBytes));
  const auto end = std::find(tail.begin(), tail.end(), uint8_t{0});
  // This also catches a start outside the segments, where the tail is empty. A zero as the first
  // byte is different: it yields an empty name, not a missing one.
  if (end == tail.end()) return std::nullopt;
  // Every name the run quotes comes from here: a mutated string table must not reach a text raw.
  return shown_guest_text(
      std::string_view(reinterpret_cast<const char*>(tail.data()), static_cast<size_t>(end - tail.begin())));
}

LinkInfo link_module(const ModuleImage& image) {
  LinkInfo link;
  if (!find_mod0(image, link)) return link;

  const auto tags = read_dynamic(image, *link.dynamic, link);
  if (tags.empty()) {
    link.warnings.emplace_back("dynamic array is empty");
    return link;
  }
  auto tag = [&](uint64_t t) -> std::optional<uint64_t> {
    auto it = tags.find(t);
    if (it == tags.end()) return std::nullopt;
    return it->second;
  };

  link.symtab = tag(DT_SYMTAB);
  link.strtab = tag(DT_STRTAB);
  link.jmprel = tag(DT_JMPREL);
  link.pltgot = tag(DT_PLTGOT);
  // Without both tables nothing further is read, not even RELR or init/fini, which need no names;
  // the addresses stored above stay in the result.
  if (!link.symtab || !link.strtab) {
    link.warnings.emplace_back("dynamic table has no symbol or string table");
    return link;
  }
  const SymbolTable symbols{image, *link.symtab, *link.strtab, tag(DT_STRSZ).value_or(0),
                            tag(DT_SYMENT).value_or(kSymBytes)};
  // Only a warning: the table is still walked with the stated size as its stride.
  if (symbols.entry_size != kSymBytes)
    link.warnings.push_back(fmt::format("unexpected symbol entry size {}", symbols.entry_size));

  if (link.jmprel && tag(DT_PLTRELSZ)) read_jump_slots(symbols, *link.jmprel, *tag(DT_PLTRELSZ), link);
  else link.warnings.emplace_back("no jump-slot relocation table");

  if (tag(DT_RELA) && tag(DT_RELASZ)) read_rela(symbols, *tag(DT_RELA), *tag(DT_RELASZ), link);
  if (tag(DT_RELR) && tag(DT_RELRSZ)) read_relr(image, *tag(DT_RELR), *tag(DT_RELRSZ), link);

  link.init = tag(DT_INIT);
  link.fini = tag(DT_FINI);
  if (tag(DT_INIT_ARRAY) && tag(DT_INIT_ARRAYSZ)) link.init_array = InitArray{*tag(DT_INIT_ARRAY), *tag(DT_INIT_ARRAYSZ) / 8};

  // The symbol count: the hash table's chain count, else the symbol table is
  // taken to end where the string table begins.
  std::optional<uint64_t> count;
  // The second 32-bit word of an ELF hash table is its chain count, which equals the number of
  // symbols.
  if (auto hash = tag(DT_HASH)) count = read_at<uint32_t>(image, plus(*hash, 4));
  // Also reached when the hash word cannot be read. With symtab at 0x3000 and strtab at 0x3300,
  // 0x300 / 24 gives 32 symbols.
  if (!count && *link.strtab > *link.symtab && symbols.entry_size != 0)
    count = (*link.strtab - *link.symtab) / symbols.entry_size;
  if (count) read_exports(symbols, *count, link);
  else link.warnings.emplace_back("symbol count unknown; exports not read");

  if (!tag(DT_HASH) && link.imports.empty()) link.warnings.emplace_back("no symbol hash table to validate names against");
  return link;
}

bool write_link_word(lift::Interpreter& interp, uint64_t address, uint64_t value, std::string_view what) {
  if (lift::write_guest(interp, address, value, 8)) return true;
  host(interp).host_log.push_back(fmt::format("link: {} at {:#x} lies outside guest memory ({:#x} bytes) and was not written",
                                        what, address, interp.machine.memory.size()));
  return false;
}

uint64_t apply_relative_relocations(lift::Interpreter& interp, const ModuleImage& image, uint64_t base) {
  // A place past 2^64 is outside guest memory too; it must not wrap to a low address.
  auto place = [&](uint64_t offset, std::string_view what) -> std::optional<uint64_t> {
    if (auto address = plus(base, offset)) return address;
    host(interp).host_log.push_back(
        fmt::format("link: {} at {:#x}+{:#x} lies outside guest memory and was not written", what, base, offset));
    return std::nullopt;
  };
  uint64_t changed = 0;
  for (const auto& rel : image.link.relative_relocations) {
    const auto address = place(rel.offset, "relative relocation");
    if (!address) continue;
    // Unsigned arithmetic lets a negative addend subtract: base 0x8000000 with addend -0x10 gives
    // 0x7FFFFF0.
    const uint64_t value = base + static_cast<uint64_t>(rel.addend);
    // Read before the write, since the returned count covers only words whose value differs
    // afterwards.
    const auto old = lift::read_guest(interp.machine.memory, *address, 8);
    if (write_link_word(interp, *address, value, "relative relocation") && *old != value) ++changed;
  }
  // At base 0 a packed relocation adds nothing.
  if (base != 0) {
    for_each_relr_address(image.link.relr_entries, [&](uint64_t offset) {
      const auto address = place(offset, "packed relative relocation");
      if (!address) return;
      const auto old = lift::read_guest(interp.machine.memory, *address, 8);
      // The base is added to what memory already holds, so a second run would add it twice, unlike
      // the RELA words above, which are computed afresh from their addends. These writes are not
      // part of the returned count.
      write_link_word(interp, *address, old.value_or(0) + base, "packed relative relocation");
    });
  }
  return changed;
}

}  // namespace qv::boot

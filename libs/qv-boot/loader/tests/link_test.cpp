// link_module on hand-built modules: the edges of the MOD0 search, the dynamic
// array, the symbol and relocation walks; and applying relocations to guest memory.

#include <gtest/gtest.h>

#include <functional>

#include "qv-boot/hle/host_state.h"
#include "qv-boot/loader/imports.h"
#include "qv-boot/loader/module_image.h"
#include "qv-lift/interpreter.h"
#include "tests/support/byte_builder.h"

namespace qv::boot {
namespace {

using namespace elf;

// Module addresses of the synthetic layout: text [0, 0x1000), rodata from 0x1000, data from 0x2000.
constexpr uint64_t kRodata = 0x1000;
constexpr uint64_t kData = 0x2000;
// Table places inside rodata, spaced so that the tables of full_module do not overlap: five RELA
// entries of 24 bytes end at 0x1478, well before 0x1600. The symbol table lies below the string
// table, which the symbol count needs when there is no DT_HASH.
constexpr uint64_t kSymtab = 0x1100, kRela = 0x1400, kJmprel = 0x1600, kRelr = 0x1700, kStrtab = 0x1800,
                   kHash = 0x1f00;

// An ELF64 r_info holds the symbol index in its upper 32 bits and the relocation type in its lower
// 32. Symbol 0 means the relocation names no symbol.
uint64_t info(uint64_t symbol, uint32_t type) { return symbol << 32 | type; }

// Builds a module as three byte segments. The writers take module addresses and assume the fixed
// layout above, while image() derives the real bases from the segment sizes, so a test that
// shrinks text moves rodata and data away from the addresses it wrote with.
struct Synth {
  Bytes text = Bytes(0x1000, 0);
  Bytes rodata = Bytes(0x1000, 0);
  Bytes data = Bytes(0x1000, 0);

  // Picks the segment by address, highest base first, and turns the caller's address into an
  // offset in it: 0x2818 becomes 0x818 in data. Text starts at 0, so its addresses are offsets
  // already.
  Bytes& segment(uint64_t& address) {
    if (address >= kData) return address -= kData, data;
    if (address >= kRodata) return address -= kRodata, rodata;
    return text;
  }
  void u32(uint64_t address, uint32_t v) {
    // This stays a statement of its own because segment() changes address. Inside the put_u32
    // call, the order of that change and the reading of address would be unspecified.
    Bytes& s = segment(address);
    test::put_u32(s, address, v);
  }
  void u64(uint64_t address, uint64_t v) {
    Bytes& s = segment(address);
    test::put_u64(s, address, v);
  }
  void bytes(uint64_t address, std::string_view text_bytes) {
    // The copy does not grow the segment, so the whole range must already exist in it.
    Bytes& s = segment(address);
    std::copy(text_bytes.begin(), text_bytes.end(), s.begin() + static_cast<ptrdiff_t>(address));
  }
  // Writes a header whose offsets count from the header itself, not from the module start. At
  // rodata offset 0, a dynamic offset of 0x1000 means address 0x2000, and bss runs from 0x2800 to
  // 0x2900.
  void mod0(uint64_t rodata_offset, uint32_t dynamic_offset) {
    const uint64_t at = kRodata + rodata_offset;
    bytes(at, "MOD0");
    u32(at + 4, dynamic_offset);
    u32(at + 8, 0x1800);
    u32(at + 12, 0x1900);
  }
  // Writes 16-byte tag and value pairs without a terminator. The zero bytes that follow in a fresh
  // data segment act as DT_NULL; over an older, longer array, the leftover tags would be read as
  // part of this one.
  void dynamic(const std::vector<std::pair<uint64_t, uint64_t>>& tags, uint64_t at = kData) {
    for (const auto& [tag, value] : tags) {
      u64(at, tag);
      u64(at + 8, value);
      at += 16;
    }
  }
  // Writes a full 24-byte ELF64 symbol whatever the stride, so with a smaller stride neighbouring
  // symbols overlap and the later write wins.
  void sym(uint64_t index, uint32_t name, uint8_t st_info, uint16_t shndx, uint64_t value, uint64_t size,
           uint64_t stride = 24) {
    const uint64_t at = kSymtab + index * stride;
    u32(at, name);
    bytes(at + 4, std::string_view(reinterpret_cast<const char*>(&st_info), 1));
    u32(at + 6, shndx);  // the u16 and the zero bytes after it
    // Must follow the write at +6, which is four bytes wide and spills into the first two bytes of
    // this field.
    u64(at + 8, value);
    u64(at + 16, size);
  }
  // RELA entries are 24 bytes: place, info, addend. A negative addend is stored in two's
  // complement, so -4 becomes 0xfffffffffffffffc.
  void rela(uint64_t table, uint64_t index, uint64_t offset, uint64_t r_info, int64_t addend) {
    const uint64_t at = table + index * 24;
    u64(at, offset);
    u64(at + 8, r_info);
    u64(at + 16, static_cast<uint64_t>(addend));
  }
  ModuleImage image() const {
    auto image = new_module_image("synth", text, rodata, data);
    // new_module_image leaves the link information empty, so the linker runs here on the finished
    // layout. The segments are copied, so a test can go on changing the builder afterwards.
    image.link = link_module(image);
    return image;
  }
};

std::vector<uint64_t> relr_places(const LinkInfo& link) {
  std::vector<uint64_t> out;
  for_each_relr_address(link.relr_entries, [&](uint64_t at) { out.push_back(at); });
  return out;
}

// A complete module: three named symbols, two jump slots, RELA of every kind, RELR, DT_HASH.
Synth full_module() {
  Synth m;
  m.mod0(0, 0x1000);
  // The values hold edge cases: an init array of 20 bytes has room for two 8-byte entries, and the
  // second DT_SYMTAB must not replace the first.
  m.dynamic({{DT_SYMTAB, kSymtab}, {DT_STRTAB, kStrtab}, {DT_STRSZ, 0x40}, {DT_HASH, kHash},
             {DT_JMPREL, kJmprel}, {DT_PLTRELSZ, 3 * 24}, {DT_PLTGOT, 0x2800}, {DT_RELA, kRela},
             {DT_RELASZ, 5 * 24}, {DT_RELR, kRelr}, {DT_RELRSZ, 16}, {DT_INIT, 0x100}, {DT_FINI, 0x200},
             {DT_INIT_ARRAY, 0x2900}, {DT_INIT_ARRAYSZ, 20}, {DT_SYMTAB, 0x1234}});
  // The length is given because the literal starts with a 0 byte, which would otherwise end it at
  // once. The names start at 1, 8, 13 and 19, the numbers passed to sym below.
  m.bytes(kStrtab, std::string_view("\0nnMain\0puts\0table\0late\0", 24));
  m.sym(1, 1, 0x12, 1, 0x300, 0x40);  // nnMain, FUNC
  m.sym(2, 8, 0x12, 0, 0, 0);         // puts, undefined
  m.sym(3, 13, 0x11, 2, 0x2100, 8);   // table, OBJECT
  m.sym(4, 19, 0x12, 1, 0x280, 4);    // late, FUNC at a lower address
  // The second word of a DT_HASH table is its chain count, which equals the number of symbols:
  // indices 0 to 4 make 5.
  m.u32(kHash + 4, 5);
  // The slots are written out of address order so that the sorting of imports shows.
  m.rela(kJmprel, 0, 0x2818, info(2, R_AARCH64_JUMP_SLOT), 0);
  m.rela(kJmprel, 1, 0x2810, info(4, R_AARCH64_JUMP_SLOT), 0);
  m.rela(kJmprel, 2, 0x2820, info(0, R_AARCH64_JUMP_SLOT), 0);  // no symbol: skipped
  m.rela(kRela, 0, 0x2200, info(0, R_AARCH64_RELATIVE), 0x300);
  m.rela(kRela, 1, 0x2208, info(3, R_AARCH64_ABS64), 8);
  m.rela(kRela, 2, 0x2210, info(2, R_AARCH64_JUMP_SLOT), 0);  // counted, not listed
  m.rela(kRela, 3, 0x2218, info(3, R_AARCH64_GLOB_DAT), -4);
  m.rela(kRela, 4, 0x2220, info(0, R_AARCH64_ABS64), 0);  // no symbol: skipped entirely
  // An even word is an address, here 0x2000. In the bitmap 0x7, bit 0 marks it as a bitmap and
  // bits 1 and 2 select the next two words, 0x2008 and 0x2010.
  m.u64(kRelr, 0x2000);
  m.u64(kRelr + 8, 0x7);
  return m;
}

TEST(LinkModule, ReadsEveryStructure) {
  const auto image = full_module().image();
  const LinkInfo& link = image.link;
  EXPECT_TRUE(link.warnings.empty());
  EXPECT_EQ(link.mod0, kRodata);
  EXPECT_EQ(link.dynamic, kData);
  EXPECT_EQ(link.symtab, kSymtab);  // the first of two DT_SYMTAB
  EXPECT_EQ(link.pltgot, 0x2800u);
  EXPECT_EQ(link.bss_start, kRodata + 0x1800);
  EXPECT_EQ(link.bss_end, kRodata + 0x1900);
  EXPECT_EQ(link.init, 0x100u);
  EXPECT_EQ(link.fini, 0x200u);
  ASSERT_TRUE(link.init_array);
  EXPECT_EQ(link.init_array->count, 2u);

  ASSERT_EQ(link.imports.size(), 2u);
  EXPECT_EQ(link.imports[0].name, "late");  // sorted by slot
  EXPECT_EQ(link.imports[0].slot, 0x2810u);
  EXPECT_EQ(link.imports[1].name, "puts");
  EXPECT_EQ(link.imports[1].reloc_type, R_AARCH64_JUMP_SLOT);

  ASSERT_EQ(link.relative_relocations.size(), 1u);
  EXPECT_EQ(link.relative_relocations[0].addend, 0x300);
  ASSERT_EQ(link.symbol_relocations.size(), 2u);
  EXPECT_EQ(link.symbol_relocations[0].name, "table");
  EXPECT_EQ(link.symbol_relocations[1].addend, -4);
  // The ABS64, JUMP_SLOT and GLOB_DAT entries that name a symbol. The jump slot in the RELA table
  // counts here although it is absent from symbol_relocations.
  EXPECT_EQ(link.symbol_relocation_count, 3u);
  EXPECT_EQ(relr_places(link), (std::vector<uint64_t>{0x2000, 0x2008, 0x2010}));
  // One RELATIVE entry from the RELA table plus the three packed places.
  EXPECT_EQ(link.relative_relocation_count, 4u);

  // Exports come sorted by address, 0x280, 0x300 and 0x2100. The undefined puts is left out, and
  // kind is the low four bits of st_info, so 0x12 gives 2 and 0x11 gives 1.
  ASSERT_EQ(link.exports.size(), 3u);
  EXPECT_EQ(link.exports[0].name, "late");
  EXPECT_EQ(link.exports[1].name, "nnMain");
  EXPECT_EQ(link.exports[1].size, 0x40u);
  EXPECT_EQ(link.exports[1].kind, 2);
  EXPECT_EQ(link.exports[2].name, "table");
  EXPECT_EQ(link.exports[2].kind, 1);
}

TEST(LinkModule, Mod0Search) {
  struct Case {
    const char* what;
    size_t text_size;
    size_t rodata_size;
    std::vector<std::pair<uint64_t, uint32_t>> candidates;  // rodata offset, dynamic offset
    std::optional<uint64_t> mod0;
  } cases[] = {
      {"rodata under 32 bytes", 0x1000, 31, {}, std::nullopt},
      {"no magic", 0x1000, 64, {}, std::nullopt},
      // With no text, rodata starts at 0 and a small offset points below 0x1000.
      {"dynamic below 0x1000 is rejected, the search resumes", 0, 64, {{0, 0x10}, {8, 0x1000 - 8}}, 8},
      {"dynamic unreadable is rejected", 0x1000, 64, {{0, 0x7000}, {12, 0x1000 - 12}}, kRodata + 12},
      {"rejected at 40 of 76 goes on", 0x1000, 76, {{40, 0x7000}, {44, 0x1000 - 44}}, kRodata + 44},
      {"rejected at 41 of 76 ends the search", 0x1000, 76, {{41, 0x7000}, {56, 0x1000 - 56}}, std::nullopt},
  };
  // An accepted header points at the data base: 0x100c + 0xff4 is 0x2000. In the row without text,
  // rodata starts at 0 and data at 0x1000, so the header at 8 reaches it with 0x1000 - 8.
  for (const auto& c : cases) {
    Synth m;
    m.rodata.assign(c.rodata_size, 0);
    // Headers are 16 bytes and may overlap. In the row with 40 and 44, the second magic replaces
    // the first header's dynamic offset, which then reads as 0x30444f4d and is still out of range.
    for (const auto& [offset, dynamic] : c.candidates) m.mod0(offset, dynamic);
    m.dynamic({{DT_SYMTAB, kSymtab}});
    m.text.resize(c.text_size);
    const auto link = m.image().link;
    EXPECT_EQ(link.mod0, c.mod0) << c.what;
    if (!c.mod0) {
      EXPECT_EQ(link.warnings, std::vector<std::string>{"no MOD0 structure in .rodata"}) << c.what;
    }
  }
}

TEST(LinkModule, Warnings) {
  struct Case {
    const char* what;
    std::function<void(Synth&)> change;
    std::vector<std::string> warnings;
  } cases[] = {
      {"empty dynamic array", [](Synth& m) { m.data.assign(0x1000, 0); }, {"dynamic array is empty"}},
      {"dynamic array runs off its segment",
       [](Synth& m) {
         // Moves the dynamic array to 0x2ff0, where a single 16-byte tag fills the segment.
         // Reading the next tag at 0x3000 finds no data, and the one tag already read still
         // counts.
         m.mod0(0, 0x1ff0);
         m.data.assign(0x1000, 0);
         m.dynamic({{DT_SYMTAB, kSymtab}}, kData + 0xff0);
       },
       {"dynamic array truncated at 0x3000", "dynamic table has no symbol or string table"}},
      {"no string table", [](Synth& m) { m.u64(kData + 16, 0); }, {"dynamic table has no symbol or string table"}},
      {"300 entries without a terminator: 256 read, silently",
       [](Synth& m) {
         // 300 tags take 4800 bytes, more than the usual 0x1000 of data.
         m.data.assign(0x2000, 0);
         std::vector<std::pair<uint64_t, uint64_t>> tags(300, {0x6000000f, 1});
         // Both table tags sit at indices 298 and 299, past the 256 that are read, so the linker
         // reports them as missing.
         tags[299] = {DT_SYMTAB, kSymtab};
         tags[298] = {DT_STRTAB, kStrtab};
         m.dynamic(tags);
       },
       {"dynamic table has no symbol or string table"}},
      {"no jump slots, no hash",
       [](Synth& m) {
         // Cleared first because the two tags replace only the start of the longer array from
         // full_module; its DT_HASH and DT_JMPREL would otherwise survive.
         m.data.assign(0x1000, 0);
         m.dynamic({{DT_SYMTAB, kSymtab}, {DT_STRTAB, kStrtab}});
       },
       {"no jump-slot relocation table", "no symbol hash table to validate names against"}},
      {"entry size 0, no hash",
       [](Synth& m) {
         // Without DT_HASH the symbol count comes from dividing the distance between the tables by
         // the entry size, which a size of 0 rules out. The two jump slots are still read, so no
         // warning about the missing hash table appears.
         m.data.assign(0x1000, 0);
         m.dynamic({{DT_SYMTAB, kSymtab}, {DT_STRTAB, kStrtab}, {DT_SYMENT, 0}, {DT_JMPREL, kJmprel},
                    {DT_PLTRELSZ, 48}});
       },
       {"unexpected symbol entry size 0", "symbol count unknown; exports not read"}},
      {"string table below the symbol table, no hash",
       [](Synth& m) {
         // With the tables swapped, the distance from symbols to strings is negative and gives no
         // count. DT_JMPREL is present but holds 0 bytes, so its own warning is absent while the
         // hash warning, lacking an import, is not.
         m.data.assign(0x1000, 0);
         m.dynamic({{DT_SYMTAB, kStrtab}, {DT_STRTAB, kSymtab}, {DT_JMPREL, kJmprel}, {DT_PLTRELSZ, 0}});
       },
       {"symbol count unknown; exports not read", "no symbol hash table to validate names against"}},
  };
  for (const auto& c : cases) {
    // Every row starts from a fresh complete module, so the warnings come from its own change
    // alone.
    Synth m = full_module();
    c.change(m);
    EXPECT_EQ(m.image().link.warnings, c.warnings) << c.what;
  }
}

TEST(LinkModule, SymbolWalks) {
  {
    // DT_SYMENT 16: a warning, and symbols at 16-byte strides.
    Synth m;
    m.mod0(0, 0x1000);
    m.dynamic({{DT_SYMTAB, kSymtab}, {DT_STRTAB, kStrtab}, {DT_SYMENT, 16}, {DT_HASH, kHash}});
    m.u32(kHash + 4, 3);
    m.bytes(kStrtab, std::string_view("\0first\0second\0", 14));
    m.sym(1, 1, 0x12, 1, 0x300, 0, 16);  // its st_size is symbol 2's first word: written first
    m.sym(2, 7, 0x12, 1, 0x400, 0, 16);
    const auto link = m.image().link;
    // The first warning alone is checked, since this module also lacks a jump-slot table.
    EXPECT_EQ(link.warnings.front(), "unexpected symbol entry size 16");
    ASSERT_EQ(link.exports.size(), 2u);
    EXPECT_EQ(link.exports[0].name, "first");
    EXPECT_EQ(link.exports[1].name, "second");
  }
  {
    // No DT_HASH: the count is (strtab - symtab) / 24 = 170, so symbol 170 is never read.
    Synth m;
    // Data now spans 0x2000 to 0xa000, which makes room for symbols at 0x8000 and strings at
    // 0x9000.
    m.data.assign(0x8000, 0);
    m.mod0(0, 0x1000);
    m.dynamic({{DT_SYMTAB, 0x8000}, {DT_STRTAB, 0x9000}, {DT_JMPREL, kJmprel}, {DT_PLTRELSZ, 24}});
    m.bytes(0x9000, std::string_view("\0s\0", 3));
    // 4096 / 24 leaves a remainder, so symbol 170 starts at 0x8ff0 and would run into the string
    // table. It is written as a valid export so that reading one symbol too many would show up as
    // an extra entry.
    for (uint64_t i = 0; i <= 170; ++i) {
      const uint64_t at = 0x8000 + i * 24;
      m.u32(at, 1);
      m.u32(at + 6, 1);
      m.u64(at + 8, 0x100 + i);
    }
    m.rela(kJmprel, 0, 0x2800, info(1, R_AARCH64_JUMP_SLOT), 0);
    const auto link = m.image().link;
    EXPECT_TRUE(link.warnings.empty());  // an import keeps the hash warning away
    // Symbols 1 to 169; symbol 0 is skipped although its fields are filled in here as well.
    ASSERT_EQ(link.exports.size(), 169u);
    EXPECT_EQ(link.exports.front().address, 0x101u);
    EXPECT_EQ(link.exports.back().address, 0x100u + 169);
  }
}

TEST(ReadSymbolName, Bounds) {
  Synth m;
  std::string long_name(600, 'a');
  m.bytes(kStrtab, std::string_view("\0ok\0", 4));
  m.bytes(kStrtab + 0x100, long_name);
  m.bytes(kRodata + 0xffd, "end");  // runs into the end of rodata without a 0 byte
  m.u32(kSymtab + 24, 1);
  m.u32(kSymtab + 48, 0x100);
  // Offsets count from the string table at 0x1800, so 0x7fd reaches the unterminated name at
  // 0x1ffd.
  m.u32(kSymtab + 72, 0xffd - 0x800);
  m.u32(kSymtab + 96, 0);
  const auto image = m.image();
  struct Case {
    uint64_t index, strsz;
    std::optional<std::string> name;
  } cases[] = {
      {1, 0, "ok"},  {1, 1, std::nullopt},  // st_name at or past a non-zero strsz
      {1, 2, "ok"},  {2, 0, std::nullopt},  // no 0 byte within 512
      {3, 0, std::nullopt}, {4, 0, ""},
      {0x1000000000000000, 0, std::nullopt},  // the entry's address would wrap
  };
  // A strsz of 0 sets no limit. Name offset 1 is refused with strsz 1 and accepted with 2, and an
  // empty name is a valid result, distinct from no name.
  for (const auto& c : cases)
    EXPECT_EQ(read_symbol_name(image, kSymtab, 24, c.strsz, kStrtab, c.index), c.name) << c.index << " " << c.strsz;
}

TEST(ShownGuestText, EscapesControlsAndReplacesIllFormedBytes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"nnMain", "nnMain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // well-formed UTF-8 stays
      {"a\nb\x1b[2J", "a\\x0ab\\x1b[2J"},
      {"\x7f\t", "\\x7f\\x09"},
      {"x\xffy", "x\xef\xbf\xbdy"},
      {"\xc3", "\xef\xbf\xbd"},  // cut short
      {"", ""},
  };
  // Control bytes become a backslash, x and two hex digits, and ill-formed bytes become U+FFFD,
  // which is EF BF BD in UTF-8.
  for (const auto& [bytes, shown] : cases) EXPECT_EQ(shown_guest_text(bytes), shown) << bytes;
}

// The packed table is kept as stored and walked when applied: an address
// word, then bitmaps each covering the 63 words after the last place.
TEST(PackedRelocations, WalkAddressesAndBitmaps) {
  std::vector<uint64_t> all_bits{0x1000};
  // A full bitmap covers 0x1008 to 0x11f8, so the next one starts at 0x1200 even if the first had
  // few bits set.
  for (uint64_t i = 0; i < 63; ++i) all_bits.push_back(0x1008 + 8 * i);
  // Before an address word the walk stands at 0: bit 1 would mean place 0, so 0x5, with bits 0 and
  // 2 set, gives 0x8. A bitmap of just the marker bit gives no place.
  struct Case {
    const char* what;
    std::vector<uint64_t> entries, places;
  } const cases[] = {
      {"an address", {0x1000}, {0x1000}},
      {"a bitmap's first bit", {0x1000, 0x3}, {0x1000, 0x1008}},
      {"every bit", {0x1000, ~uint64_t{0}}, all_bits},
      {"a second bitmap starts 63 words on", {0x1000, 0x3, 0x3}, {0x1000, 0x1008, 0x1200}},
      {"a bitmap before any address", {0x5}, {0x8}},
      {"a marker alone", {0x1}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LinkInfo link;
    link.relr_entries = c.entries;
    EXPECT_EQ(relr_places(link), c.places);
  }
}

TEST(ReadSymbolName, ShowsMutatedNamesSafely) {
  Synth m;
  m.bytes(kStrtab, std::string_view("\0ho\nst\xff\0", 8));
  m.u32(kSymtab + 24, 1);
  EXPECT_EQ(read_symbol_name(m.image(), kSymtab, 24, 0, kStrtab, 1), "ho\\x0ast\xef\xbf\xbd");
}

TEST(ApplyRelocations, WritesAndReportsWordsOutsideGuestMemory) {
  Synth m = full_module();
  auto image = m.image();
  // An 8-byte word at 0xff8 ends exactly at the 0x1000 limit, while one at 0xffc would pass it by
  // four bytes.
  image.link.relative_relocations = {{0x100, 0x40}, {0x108, 0x40}, {0xff8, 0x10}, {0xffc, 0x10}};
  image.link.relr_entries = {0x200, 0xffffffffffffff00};  // two addresses
  auto interp = lift::Interpreter::create(0x1000);
  ASSERT_TRUE(interp);
  own_host(*interp);
  ASSERT_TRUE(lift::write_guest(*interp, 0x108, 0x40, 8));

  // The result counts words whose value changed, at 0x100 and 0xff8. With base 0 the packed
  // entries have nothing to add, and the out-of-range one among them leaves no log line.
  EXPECT_EQ(apply_relative_relocations(*interp, image, 0), 2u);  // 0x108 held its value already
  EXPECT_EQ(lift::read_guest(interp->machine.memory, 0x100, 8).value(), 0x40u);
  EXPECT_EQ(lift::read_guest(interp->machine.memory, 0xff8, 8).value(), 0x10u);
  ASSERT_EQ(host(*interp).host_log.size(), 1u);
  EXPECT_EQ(host(*interp).host_log[0],
            "link: relative relocation at 0xffc lies outside guest memory (0x1000 bytes) and was not written");

  host(*interp).host_log.clear();
  ASSERT_TRUE(lift::write_guest(*interp, 0x300, 0x5, 8));
  image.link.relative_relocations.clear();
  // The second packed address plus the base wraps to 0, a valid guest address, so the sum must be
  // caught and reported instead of written. The changed word at 0x300 is not in the returned
  // count, which covers the unpacked list.
  EXPECT_EQ(apply_relative_relocations(*interp, image, 0x100), 0u);
  EXPECT_EQ(lift::read_guest(interp->machine.memory, 0x300, 8).value(), 0x105u);  // RELR adds the base
  ASSERT_EQ(host(*interp).host_log.size(), 1u);
  EXPECT_EQ(host(*interp).host_log[0],
            "link: packed relative relocation at 0x100+0xffffffffffffff00 lies outside guest memory and was not written");

  host(*interp).host_log.clear();
  // Adding 8 to this address would wrap to a small number, so the range check has to refuse it.
  // The write at 0xff8 fits and adds no log line.
  EXPECT_FALSE(write_link_word(*interp, 0xffffffffffffffff, 1, "import slot of puts"));
  EXPECT_TRUE(write_link_word(*interp, 0xff8, 1, "import slot of puts"));
  EXPECT_EQ(host(*interp).host_log, std::vector<std::string>{"link: import slot of puts at 0xffffffffffffffff lies outside "
                                                       "guest memory (0x1000 bytes) and was not written"});
}

}  // namespace
}  // namespace qv::boot

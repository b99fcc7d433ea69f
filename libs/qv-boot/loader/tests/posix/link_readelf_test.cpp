// link_module against llvm-readelf-14: a module built by clang-14 and ld.lld-14
// (with and without packed relocations) must show the linker the imports,
// exports, relocations and dynamic tags that readelf prints for the same file.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ranges>
#include <regex>
#include <sstream>

#include "qv-boot/loader/imports.h"
#include "qv-boot/loader/module_image.h"
#include "tests/support/guest/guest_module.h"

namespace qv::boot {
namespace {

// Guest source chosen for the relocations it causes. Pointers to local data need relative ones,
// far_ptrs needs symbol relocations, with an addend of 12 bytes for element 3, and the three
// imported functions need jump slots. The zero-filled bss_words makes the last load segment longer
// in memory than in the file.
constexpr std::string_view kReadelfSource = R"(
extern int host_add(int, int);
extern void host_log(const char*);
extern void host_idle(void);
extern int imported_counter;
extern int imported_table[];

int shared_value = 5;
static int local_table[4] = {1, 2, 3, 4};
int* table_ptrs[3] = {&local_table[0], &local_table[1], &local_table[3]};
int* far_ptrs[2] = {&imported_counter, &imported_table[3]};
const char* greeting = "hello";
const char* const names[] = {"one", "two", "three"};
int bss_words[64];

void nninitStartup(void) { host_idle(); }

int nnMain(void) {
  host_log(greeting);
  host_log(names[bss_words[1] & 1]);
  return host_add(shared_value, *table_ptrs[1]) + imported_counter + bss_words[3] + *far_ptrs[1];
}

int helper(int x) { return x * 3 + local_table[x & 3]; }
)";

// One relocation row as readelf prints it. The name stays empty when the row has no symbol, as for
// relative relocations.
struct ReadelfRelocation {
  std::string section;
  uint64_t offset = 0;
  uint32_t type = 0;
  uint64_t symbol = 0;
  std::string name;
  int64_t addend = 0;
};

struct ReadelfView {
  std::map<std::string, uint64_t> dynamic;  // tag name -> value (byte counts as numbers)
  std::vector<ReadelfRelocation> relocations;
  std::vector<ExportSymbol> exports;  // defined, non-zero dynamic symbols, in table order
  uint64_t data_end = 0;              // of the last load segment, bss included
  uint64_t dynamic_address = 0;       // of the PT_DYNAMIC segment
};

uint64_t hex(const std::string& s) { return std::stoull(s, nullptr, 16); }

// Reads the combined output in one pass, trying the patterns on each line in turn and ignoring
// lines that match none. A relocation row does not say which table it is from, so the last section
// heading seen is carried along.
ReadelfView parse_readelf(const std::string& text) {
  static const std::regex dynamic_line(R"(^\s*0x[0-9a-f]+ \((\w+)\)\s+(0x[0-9a-f]+|\d+))");
  static const std::regex section_line(R"(^Relocation section '(\S+)')");
  static const std::regex reloc_line(R"(^([0-9a-f]{16})\s+([0-9a-f]{16})\s+(R_AARCH64_\w+)\s*(.*)$)");
  static const std::regex symbol_rest(R"(^[0-9a-f]{16} (\S+) ([+-]) ([0-9a-f]+)$)");
  // The name at the end must not be empty, so the null symbol at index 0, which has none, does not
  // match.
  static const std::regex sym_line(R"(^\s*\d+: ([0-9a-f]{16})\s+(\d+) (\w+)\s+\w+\s+\w+\s+(\w+) (\S+)$)");
  // The three captured columns are the virtual address, the file size and the memory size.
  static const std::regex load_line(R"(^\s*LOAD\s+0x[0-9a-f]+ 0x([0-9a-f]+) 0x[0-9a-f]+ 0x([0-9a-f]+) 0x([0-9a-f]+))");
  static const std::regex dynamic_phdr(R"(^\s*DYNAMIC\s+0x[0-9a-f]+ 0x([0-9a-f]+))");
  // The ELF symbol type numbers, as ExportSymbol::kind holds them. Another type on a defined
  // symbol makes at() throw instead of passing unnoticed.
  static const std::map<std::string, uint8_t> kinds = {{"NOTYPE", 0}, {"OBJECT", 1}, {"FUNC", 2}};
  ReadelfView view;
  std::string section;
  std::istringstream lines(text);
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, m, dynamic_line)) {
      const std::string v = m[2];
      // Addresses are printed in hex with a prefix and byte counts in decimal, so the prefix
      // decides the base.
      view.dynamic[m[1]] = v.starts_with("0x") ? hex(v.substr(2)) : std::stoull(v);
    } else if (std::regex_search(line, m, section_line)) {
      section = m[1];
    } else if (std::regex_match(line, m, reloc_line)) {
      ReadelfRelocation r;
      r.section = section;
      r.offset = hex(m[1]);
      // The info word packs the symbol index above the type: 0x0000000200000402 is symbol 2 with
      // type 0x402. The cast keeps the low half.
      const uint64_t info = hex(m[2]);
      r.type = static_cast<uint32_t>(info);
      r.symbol = info >> 32;
      const std::string rest = m[4];
      std::smatch s;
      // A row with a symbol goes on with its value, its name, a sign and a hex addend, so a tail
      // of "- 4" gives -4. A row without one has the bare addend, or nothing.
      if (std::regex_match(rest, s, symbol_rest)) {
        r.name = s[1];
        r.addend = static_cast<int64_t>(hex(s[3])) * (s[2] == "-" ? -1 : 1);
      } else if (!rest.empty()) {
        r.addend = static_cast<int64_t>(hex(rest));
      }
      view.relocations.push_back(r);
    } else if (std::regex_match(line, m, sym_line)) {
      const uint64_t value = hex(m[1]);
      // Undefined symbols and those at address 0 are dropped, so the list can be compared directly
      // with the linker's exports.
      if (m[4] != "UND" && value != 0)
        view.exports.push_back({m[5], value, std::stoull(m[2]), kinds.at(m[3])});
    } else if (std::regex_search(line, m, load_line)) {
      // Address plus memory size, not file size, so that bss is included. Each LOAD line
      // overwrites the one before, which leaves the end of the last segment.
      view.data_end = hex(m[1]) + hex(m[3]);
    } else if (std::regex_search(line, m, dynamic_phdr)) {
      view.dynamic_address = hex(m[1]);
    }
  }
  return view;
}

// The parameter says whether the module is linked with packed relative relocations.
class LinkAgainstReadelf : public ::testing::TestWithParam<bool> {};

TEST_P(LinkAgainstReadelf, SameImportsExportsAndRelocations) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << "clang-14, ld.lld-14 or llvm-readelf-14 missing";
  const bool relr = GetParam();
  auto module = testing::build_guest_module(relr ? "link-relr" : "link-rela", kReadelfSource, {.relr = relr});
  ASSERT_TRUE(module) << module.error().text();
  // The flags ask for relocations, dynamic tags, dynamic symbols and program headers, one for each
  // group of patterns in parse_readelf.
  auto readelf = testing::detail::run_tool({"llvm-readelf-14", "-r", "-d", "--dyn-syms", "-l", module->elf.string()});
  ASSERT_TRUE(readelf) << readelf.error().text();
  const ReadelfView want = parse_readelf(*readelf);

  auto image = load_module_dir(module->dir);
  ASSERT_TRUE(image) << image.error().text();
  const LinkInfo& link = image->link;
  EXPECT_TRUE(link.warnings.empty()) << fmt::format("{}", fmt::join(link.warnings, "; "));
  EXPECT_EQ(link.mod0, image->rodata_base);
  EXPECT_EQ(link.dynamic, want.dynamic_address);
  EXPECT_EQ(link.symtab, want.dynamic.at("SYMTAB"));
  EXPECT_EQ(link.strtab, want.dynamic.at("STRTAB"));
  EXPECT_EQ(link.jmprel, want.dynamic.at("JMPREL"));
  EXPECT_EQ(link.pltgot, want.dynamic.at("PLTGOT"));
  EXPECT_EQ(link.bss_end, want.data_end);
  // Confirms that the build really did or did not pack its relocations; otherwise both runs could
  // test the same form.
  EXPECT_EQ(want.dynamic.contains("RELR"), relr);

  std::vector<ImportSlot> imports;
  std::vector<SymbolRelocation> symbol_relocations;
  std::vector<RelativeRelocation> relative;
  std::vector<uint64_t> packed;
  uint64_t with_symbol = 0;
  // Sorts the rows into the lists the linker keeps. The section is tested before the type because
  // readelf expands packed entries into ordinary RELATIVE rows, which would otherwise land in the
  // unpacked list.
  for (const auto& r : want.relocations) {
    if (r.section == ".rela.plt") {
      imports.push_back({r.name, r.offset, r.type});
    } else if (r.section == ".relr.dyn") {
      packed.push_back(r.offset);
    } else if (r.type == elf::R_AARCH64_RELATIVE) {
      relative.push_back({r.offset, r.addend});
    } else {
      ++with_symbol;
      symbol_relocations.push_back({r.name, r.offset, r.addend});
    }
  }
  // The linker orders imports by slot, while readelf prints them in table order.
  std::stable_sort(imports.begin(), imports.end(), [](auto& a, auto& b) { return a.slot < b.slot; });
  ASSERT_EQ(imports.size(), 3u);  // host_add, host_log, host_idle
  EXPECT_FALSE(symbol_relocations.empty());
  // Guards against an empty comparison: the packed run needs packed rows and the other needs
  // relative ones. The temporary vector stands in for the relative list, and just its length
  // matters.
  EXPECT_FALSE((relr ? packed : std::vector<uint64_t>(relative.size())).empty());

  auto same_import = [](const ImportSlot& a, const ImportSlot& b) {
    return a.name == b.name && a.slot == b.slot && a.reloc_type == b.reloc_type;
  };
  EXPECT_TRUE(std::ranges::equal(link.imports, imports, same_import));
  auto same_symbol = [](const SymbolRelocation& a, const SymbolRelocation& b) {
    return a.name == b.name && a.offset == b.offset && a.addend == b.addend;
  };
  // Symbol and relative relocations are compared unsorted, so the linker must keep them in table
  // order. Lists of different length are unequal.
  EXPECT_TRUE(std::ranges::equal(link.symbol_relocations, symbol_relocations, same_symbol));
  auto same_relative = [](const RelativeRelocation& a, const RelativeRelocation& b) {
    return a.offset == b.offset && a.addend == b.addend;
  };
  EXPECT_TRUE(std::ranges::equal(link.relative_relocations, relative, same_relative));
  std::vector<uint64_t> places;
  for_each_relr_address(link.relr_entries, [&](uint64_t at) { places.push_back(at); });
  EXPECT_EQ(places, packed);
  EXPECT_EQ(link.symbol_relocation_count, with_symbol);
  EXPECT_EQ(link.relative_relocation_count, relative.size() + packed.size());

  std::vector<ExportSymbol> exports = want.exports;
  // A stable sort keeps symbols that share an address in table order, which the element-by-element
  // comparison below relies on.
  std::stable_sort(exports.begin(), exports.end(), [](auto& a, auto& b) { return a.address < b.address; });
  auto same_export = [](const ExportSymbol& a, const ExportSymbol& b) {
    return a.name == b.name && a.address == b.address && a.size == b.size && a.kind == b.kind;
  };
  EXPECT_TRUE(std::ranges::equal(link.exports, exports, same_export))
      << fmt::format("linker: {}", fmt::join(link.exports | std::views::transform(&ExportSymbol::name), " "));

  // The module header puts the module entry at 0x40, between the two exports.
  const auto entries = entry_points(*image);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "nninitStartup");
  EXPECT_EQ(entries[1].name, "module entry");
  EXPECT_EQ(entries[1].address, 0x40u);
  EXPECT_EQ(entries[2].name, "nnMain");
  auto main = std::ranges::find(exports, std::string("nnMain"), &ExportSymbol::name);
  // Must hold before main is dereferenced.
  ASSERT_NE(main, exports.end());
  EXPECT_EQ(entries[2].address, main->address);
}

INSTANTIATE_TEST_SUITE_P(Relocations, LinkAgainstReadelf, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Relr" : "Rela"; });

}  // namespace
}  // namespace qv::boot

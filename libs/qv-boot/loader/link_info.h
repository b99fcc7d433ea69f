#pragma once
// What MOD0 linking finds in a module image: its imports, exports,
// relocations and init/fini, and the ELF constants the linker reads.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::boot {

struct ImportSlot {
  std::string name;
  uint64_t slot = 0;        // r_offset: the GOT word the import binds
  uint32_t reloc_type = 0;  // low 32 bits of r_info
};

struct ExportSymbol {
  std::string name;
  uint64_t address = 0;  // st_value
  uint64_t size = 0;     // st_size
  uint8_t kind = 0;      // st_info & 0xF
};

struct RelativeRelocation {
  uint64_t offset = 0;
  int64_t addend = 0;
};

struct SymbolRelocation {
  std::string name;
  uint64_t offset = 0;
  int64_t addend = 0;
};

struct InitArray {
  uint64_t address = 0;
  uint64_t count = 0;  // DT_INIT_ARRAYSZ / 8
};

struct LinkInfo {
  // Where the structures are (module addresses), as stored.
  std::optional<uint64_t> mod0;
  std::optional<uint64_t> dynamic;
  std::optional<uint64_t> symtab;
  std::optional<uint64_t> strtab;
  std::optional<uint64_t> jmprel;
  std::optional<uint64_t> pltgot;
  std::optional<uint64_t> bss_start;
  std::optional<uint64_t> bss_end;
  std::optional<uint64_t> init;
  std::optional<uint64_t> fini;
  std::optional<InitArray> init_array;

  // What they hold.
  std::vector<ImportSlot> imports;  // by slot, ascending
  std::vector<ExportSymbol> exports;  // by address, ascending
  std::vector<RelativeRelocation> relative_relocations;  // table order
  // The packed table's words as stored: expanded they are up to 63 times
  // larger, so the places are walked when applied (for_each_relr_address).
  std::vector<uint64_t> relr_entries;
  std::vector<SymbolRelocation> symbol_relocations;      // table order
  std::vector<std::string> warnings;                     // in the order met

  uint64_t symbol_relocation_count = 0;    // RELA entries with a symbol, any type
  uint64_t relative_relocation_count = 0;  // R_AARCH64_RELATIVE entries plus RELR addresses
};

// ELF constants the linker reads (ELF64 and the AArch64 ELF ABI).
namespace elf {
inline constexpr uint64_t DT_NULL = 0, DT_PLTRELSZ = 2, DT_PLTGOT = 3, DT_HASH = 4, DT_STRTAB = 5, DT_SYMTAB = 6,
                          DT_RELA = 7, DT_RELASZ = 8, DT_STRSZ = 10, DT_SYMENT = 11, DT_INIT = 12, DT_FINI = 13,
                          DT_JMPREL = 23, DT_INIT_ARRAY = 25, DT_INIT_ARRAYSZ = 27, DT_RELRSZ = 35, DT_RELR = 36;
inline constexpr uint32_t R_AARCH64_ABS64 = 257, R_AARCH64_GLOB_DAT = 1025, R_AARCH64_JUMP_SLOT = 1026,
                          R_AARCH64_RELATIVE = 1027;
inline constexpr uint64_t kRelaBytes = 24;
inline constexpr uint64_t kSymBytes = 24;
}  // namespace elf

}  // namespace qv::boot

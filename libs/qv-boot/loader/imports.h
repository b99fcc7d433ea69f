#pragma once
// MOD0 dynamic linking: the module's MOD0 header leads to its ELF dynamic
// array, and from there to the jump-slot imports, the RELA and RELR
// relocations, init/fini and the exported symbols. Linking only reads the
// image; problems become warnings in the LinkInfo, never failures.
// Applying what it found to a run's guest memory is the last section here.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qv-boot/loader/link_info.h"
#include "qv-boot/loader/module_image.h"

namespace qv::lift {
class Interpreter;
}

namespace qv::boot {

// Reads the image's dynamic-link structures. Never fails.
LinkInfo link_module(const ModuleImage& image);

// Calls `place` with each offset a packed (RELR) table names, in decoding order.
template <typename F>
void for_each_relr_address(std::span<const uint64_t> entries, F&& place) {
  uint64_t where = 0;
  for (const uint64_t entry : entries) {
    if ((entry & 1) == 0) {
      place(entry);
      where = entry + 8;
      continue;
    }
    for (uint64_t bits = entry >> 1, at = where; bits; bits >>= 1, at += 8)
      if (bits & 1) place(at);
    where += 63 * 8;
  }
}

// A guest text as stop texts, logs and reports show it: ill-formed UTF-8 as
// U+FFFD, control characters (and DEL) as \xNN, as guest paths are shown.
std::string shown_guest_text(std::string_view bytes);

// The name of symbol `index`: the string at strtab + st_name, at most 512
// bytes, inside one segment, as shown_guest_text shows it; nothing when any
// part cannot be read or st_name is not below a non-zero strsz.
std::optional<std::string> read_symbol_name(const ModuleImage& image, uint64_t symtab, uint64_t entry_size,
                                            uint64_t strsz, uint64_t strtab, uint64_t index);

// ---- Applying relocations and bindings to a run's guest memory ---------------

// Stores the 8-byte `value` at guest `address`. A word that does not lie
// wholly inside guest memory is not written and is reported in the run's host
// log ("link: {what} at 0x{} is outside guest memory ..."); returns whether it
// was written.
bool write_link_word(lift::Interpreter& interp, uint64_t address, uint64_t value, std::string_view what);

// Applies the image's relative relocations (RELA: word = base + addend) and
// its RELR addresses (word += base) for a module loaded at `base`. Returns how
// many RELA words changed value; words outside guest memory are logged.
uint64_t apply_relative_relocations(lift::Interpreter& interp, const ModuleImage& image, uint64_t base);

}  // namespace qv::boot

#pragma once
// Address expressions of Cheat Engine table entries ("player+1C", "+10"),
// and the parallel pattern scan that registers a script entry's symbols.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/shared_slot.h"
#include "tarnwick/cheats/cheat_table.h"
#include "tarnwick/cheats/game_memory.h"
#include "tarnwick/cheats/scan_workers.h"

namespace tarnwick {

using SymbolMap = std::map<std::string, uint64_t, std::less<>>;

// Hexadecimal numbers and symbols joined by '+' and '-'; a leading sign
// makes it relative to `base`, allowed only when `relative`. None for an
// unknown term, a disallowed relative form, an empty text or a negative sum.
std::optional<uint64_t> eval_address_expr(std::string_view expression, bool relative, uint64_t base,
                                          const SymbolMap& symbols);

// Adds one term (a hex number, "0x" prefixes allowed, or a symbol) to `sum`
// with its sign; false when it is neither.
bool add_address_term(const SymbolMap& symbols, std::string_view term, bool negative, __int128& sum);

struct SymbolMatch {
  std::string symbol;  // lower-case
  std::optional<uint64_t> address;  // none: not found
  bool operator==(const SymbolMatch&) const = default;
};

struct TableScanJob {
  std::vector<AobScan> scans;
  GameProcessRef process;
  qv::SharedSlot<std::vector<SymbolMatch>> slot;
  ScanOptions options;
};

// The lowest address in [start, end) at which `pattern` matches; none for an
// empty pattern or one with no fixed byte.
std::optional<uint64_t> find_pattern(ScanMemory& memory, const std::vector<std::optional<uint8_t>>& pattern,
                                     uint64_t start, uint64_t end, const ScanOptions& options = {});

// The thread body: one match per scan, in order, over the guest window,
// stored in the job's slot (an empty list for a job with no scans).
void table_scan_thread(TableScanJob job);

}  // namespace tarnwick

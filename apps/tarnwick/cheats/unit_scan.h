#pragma once
// Finding the game's unit records by their shape, for the unit cheats.

#include <cstdint>
#include <optional>
#include <vector>

#include "qv-core/shared_slot.h"
#include "tarnwick/cheats/game_memory.h"
#include "tarnwick/cheats/scan_workers.h"

namespace tarnwick {

// Every 4-aligned address in [start, end) holding a unit record: ascending,
// no duplicates.
std::vector<uint64_t> find_unit_records(ScanMemory& memory, uint64_t start, uint64_t end,
                                        const ScanOptions& options = {});
std::vector<uint64_t> find_unit_records(const GameProcess& process, uint64_t start, uint64_t end,
                                        const ScanOptions& options = {});

// The unit finder's thread body: the guest window, then, when that holds
// none, the whole user address space; the list (empty too) goes into `slot`.
void find_units_thread(GameProcessRef process, qv::SharedSlot<std::vector<uint64_t>> slot,
                       ScanOptions options = {});
std::vector<uint64_t> find_units(ScanMemory& memory, const ScanOptions& options = {});

}  // namespace tarnwick

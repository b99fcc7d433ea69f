#pragma once
// The interpreter of Atmosphere cheat codes, run against the game's memory
// through a GameMemory. Registers keep their values from code to code and
// from tick to tick.

#include <array>
#include <cstdint>
#include <span>

#include "tarnwick/cheats/game_memory.h"

namespace tarnwick {

struct CheatVm {
  std::array<uint64_t, 16> registers{};
  std::array<uint64_t, 16> saved{};
  std::array<uint64_t, 128> statics{};
  void clear() { *this = CheatVm{}; }
};

// A code runs at most this many instructions per tick.
inline constexpr uint64_t kMaxCodeSteps = 1'000'000;

// The console's key bits as `keys` carries them (A 0x1 ... d-pad down 0x8000).
using KeyMask = uint16_t;

// Runs `words` once from the first word; the number of instructions executed
// (words passed over by a skip are none). A code that reaches kMaxCodeSteps
// is cut off there.
uint64_t run_cheat_code(CheatVm& vm, std::span<const uint32_t> words, KeyMask keys, GameMemory& memory);

// How far the instruction at `pc` reaches, in words.
uint32_t cheat_instruction_length(std::span<const uint32_t> words, size_t pc);

}  // namespace tarnwick

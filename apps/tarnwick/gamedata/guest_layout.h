#pragma once
// Where the built game keeps the console program's memory: the main module's
// load address, which hook-site files and cheat codes both name.

#include <cstdint>

namespace tarnwick {

inline constexpr uint64_t kMainBase = 0x7100000000;

}  // namespace tarnwick

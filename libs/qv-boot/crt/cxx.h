#pragma once
// The guest C++ runtime's helpers served on the host: nothrow operator new
// handed on to the game's own, libc++'s prime search and string hash,
// std::random_device and the guards of function-local statics.

#include <cstdint>
#include <optional>
#include <string_view>

#include "qv-boot/hle/registry.h"
#include "qv-core/error.h"

namespace qv::boot {

// The smallest prime at or above n (0 for 0, as libc++ gives); nothing when
// no 64-bit prime is at or above n.
std::optional<uint64_t> next_prime(uint64_t n);

// Continues the call in the module's own export `symbol`, registers as the
// caller set them; a text naming the symbol when the module does not export it.
Result<HleResult> forward_to_export(lift::Interpreter& interp, std::string_view symbol);

}  // namespace qv::boot

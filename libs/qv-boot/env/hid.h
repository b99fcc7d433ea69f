#pragma once
// nn::hid: player 1 (npad id 0) is a wired Pro Controller whose state is the
// host's pad 0, read afresh on every call; every other player, the handheld
// and Joy-Con forms, motion, vibration and the mouse exist but report nothing.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "qv-lift/interpreter.h"
#include "qv-platform/pad.h"

namespace qv::boot {

inline constexpr uint64_t kNpadFullKeyStateBytes = 40;
inline constexpr uint64_t kNmouseStateBytes = 64;
// System ticks per hid sample: 200 samples a second.
inline constexpr uint64_t kTicksPerHidSample = 96'000;

// The guest's button bits of a host pad state (face buttons by position).
uint64_t npad_buttons(const platform::PadState& pad);

// NpadFullKeyState as the guest reads it. A connected player without a host
// pad reads idle; a player that is not connected has only its sampling number.
std::array<uint8_t, kNpadFullKeyStateBytes> npad_full_key_state(uint64_t sampling_number, bool connected,
                                                                 const std::optional<platform::PadState>& pad);

// The run's pad source; a run without one reads the host's own.
void set_pad_source(lift::Interpreter& interp, std::shared_ptr<platform::PadSource> source);

}  // namespace qv::boot

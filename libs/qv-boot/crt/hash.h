#pragma once
// The string hash of the guest's C++ runtime: libc++'s CityHash64 variant for
// a 64-bit size type, bit for bit, so host code and guest code fill the same
// hash tables alike.

#include <cstdint>
#include <span>

namespace qv::boot {

uint64_t cityhash64(std::span<const uint8_t> bytes);

}  // namespace qv::boot

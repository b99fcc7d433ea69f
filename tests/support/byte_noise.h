#pragma once
// The one generator of deterministic filler bytes for tests and benchmarks.

#include <cstddef>
#include <cstdint>

#include "qv-core/bytes.h"

namespace qv::test {

// `size` bytes that differ with `seed`. In runs of 64 bytes, about
// `random_percent` of the runs are xorshift noise and the rest lower-case text,
// so a codec finds as much to shrink as a test needs (100: nothing).
inline Bytes byte_noise(size_t size, uint32_t seed, unsigned random_percent = 100) {
  Bytes out(size);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const bool random = (i / 64 * 37 + seed) % 100 < random_percent;
    out[i] = random ? static_cast<uint8_t>(x) : static_cast<uint8_t>('a' + i % 26);
  }
  return out;
}

}  // namespace qv::test

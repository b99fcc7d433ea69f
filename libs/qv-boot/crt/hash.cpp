// libc++'s __murmur2_or_cityhash<size_t, 64>. Its differences from the
// original CityHash64 are kept: the 4-to-8-byte case shifts the first word
// as 32 bits, and lengths 9 to 16 rotate by at least one.

#include "qv-boot/crt/hash.h"

#include <cstring>
#include <utility>

namespace qv::boot {
namespace {

// Picks a mixing routine by input length: inputs of up to 64 bytes go to one of three short-length
// routines, while longer ones seed a state from their last 64 bytes and then run it over 64-byte
// chunks from the front. The helpers take raw pointers and check no bounds, so each relies on
// cityhash64 having chosen it for the right length. Arithmetic is unsigned and wraps modulo 2^64,
// which the result depends on.
constexpr uint64_t k0 = 0xC3A5C85C97CB3127;
constexpr uint64_t k1 = 0xB492B66FBE98F273;
constexpr uint64_t k2 = 0x9AE16A3B2F90404F;
constexpr uint64_t k3 = 0xC949D7C7509E6557;

// memcpy allows a load from any alignment; most offsets here depend on the length.
uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // the host is little-endian, as the guest is
}
uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A zero shift is split off because shifting a 64-bit value by 64 is undefined.
uint64_t rotate(uint64_t v, int shift) { return shift == 0 ? v : (v >> shift) | (v << (64 - shift)); }
uint64_t shift_mix(uint64_t v) { return v ^ (v >> 47); }

uint64_t hash_len_16(uint64_t u, uint64_t v) {
  constexpr uint64_t mul = 0x9DDFEA08EB382D69;
  uint64_t a = (u ^ v) * mul;
  a ^= a >> 47;
  uint64_t b = (v ^ a) * mul;
  b ^= b >> 47;
  return b * mul;
}

uint64_t hash_len_0_to_16(const uint8_t* s, uint64_t len) {
  if (len > 8) {
    // The two loads overlap below 16 bytes: for length 9 they cover bytes 0-7 and 1-8.
    const uint64_t a = load64(s);
    const uint64_t b = load64(s + len - 8);
    return hash_len_16(a, rotate(b + len, static_cast<int>(len))) ^ b;
  }
  if (len >= 4) {
    const uint32_t a = load32(s);
    const uint32_t b = load32(s + len - 4);
    // The cast drops the bits shifted past 32 before the sum widens: a = 0x20000001 contributes 8.
    return hash_len_16(len + static_cast<uint32_t>(a << 3), b);
  }
  if (len > 0) {
    // First, middle and last byte cover every length from 1 to 3; for length 1 all three are s[0].
    const uint32_t y = uint32_t{s[0]} + (uint32_t{s[len >> 1]} << 8);
    const uint32_t z = static_cast<uint32_t>(len) + (uint32_t{s[len - 1]} << 2);
    return shift_mix(y * k2 ^ z * k3) * k2;
  }
  // Empty input returns here without reading s.
  return k2;
}

uint64_t hash_len_17_to_32(const uint8_t* s, uint64_t len) {
  const uint64_t a = load64(s) * k1;
  const uint64_t b = load64(s + 8);
  const uint64_t c = load64(s + len - 8) * k2;
  const uint64_t d = load64(s + len - 16) * k0;
  return hash_len_16(rotate(a - b, 43) + rotate(c, 30) + d, a + rotate(b ^ k3, 20) - c + len);
}

using Pair = std::pair<uint64_t, uint64_t>;

Pair weak_hash_len_32_with_seeds(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a, uint64_t b) {
  a += w;
  b = rotate(b + a + z, 21);
  const uint64_t c = a;
  a += x;
  a += y;
  b += rotate(a, 44);
  return {a + z, b + c};
}

Pair weak_hash_len_32_with_seeds(const uint8_t* s, uint64_t a, uint64_t b) {
  return weak_hash_len_32_with_seeds(load64(s), load64(s + 8), load64(s + 16), load64(s + 24), a, b);
}

uint64_t hash_len_33_to_64(const uint8_t* s, uint64_t len) {
  uint64_t z = load64(s + 24);
  uint64_t a = load64(s) + (len + load64(s + len - 16)) * k0;
  uint64_t b = rotate(a + z, 52);
  uint64_t c = rotate(a, 37);
  a += load64(s + 8);
  c += rotate(a, 7);
  a += load64(s + 16);
  const uint64_t vf = a + z;
  const uint64_t vs = b + rotate(a, 31) + c;
  // The second round works on the last 32 bytes, which overlap the first 32 below length 64; z
  // carries over from the first round.
  a = load64(s + 16) + load64(s + len - 32);
  z += load64(s + len - 8);
  b = rotate(a + z, 52);
  c = rotate(a, 37);
  a += load64(s + len - 24);
  c += rotate(a, 7);
  a += load64(s + len - 16);
  const uint64_t wf = a + z;
  const uint64_t ws = b + rotate(a, 31) + c;
  const uint64_t r = shift_mix((vf + ws) * k2 + (wf + vs) * k0);
  return shift_mix(r * k0 + vs) * k2;
}

}  // namespace

uint64_t cityhash64(std::span<const uint8_t> bytes) {
  const uint8_t* s = bytes.data();
  uint64_t len = bytes.size();
  if (len <= 16) return hash_len_0_to_16(s, len);
  if (len <= 32) return hash_len_17_to_32(s, len);
  if (len <= 64) return hash_len_33_to_64(s, len);

  // The end first, then 64-byte chunks with the state v, w, x, y, z.
  uint64_t x = load64(s + len - 40);
  uint64_t y = load64(s + len - 16) + load64(s + len - 56);
  uint64_t z = hash_len_16(load64(s + len - 48) + len, load64(s + len - 24));
  Pair v = weak_hash_len_32_with_seeds(s + len - 64, len, z);
  Pair w = weak_hash_len_32_with_seeds(s + len - 32, y + k1, x);
  x = x * k1 + load64(s);

  // Rounds down to whole chunks, leaving at least one byte to the tail already mixed in: 65 and
  // 128 both give 64, 129 gives 128. Never zero here, so the do-while ends exactly at 0.
  len = (len - 1) & ~uint64_t{63};
  do {
    x = rotate(x + y + v.first + load64(s + 8), 37) * k1;
    y = rotate(y + v.second + load64(s + 48), 42) * k1;
    x ^= w.second;
    y += v.first + load64(s + 40);
    z = rotate(z + w.first, 33) * k1;
    // v must be updated before w, since it needs the old w.first.
    v = weak_hash_len_32_with_seeds(s, v.second * k1, x + w.first);
    w = weak_hash_len_32_with_seeds(s + 32, z + w.second, y + load64(s + 16));
    std::swap(z, x);
    s += 64;
    len -= 64;
  } while (len != 0);
  return hash_len_16(hash_len_16(v.first, w.first) + shift_mix(y) * k1 + z, hash_len_16(v.second, w.second) + x);
}

}  // namespace qv::boot

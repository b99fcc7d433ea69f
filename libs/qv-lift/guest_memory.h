#pragma once
// Flat guest memory: guest address A is byte A of one reserved range
// (qv-platform's VirtualMemory), so a run with gigabytes of heap only costs
// the pages the guest actually touches.

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "qv-core/error.h"
#include "qv-platform/virtual_memory.h"

namespace qv::lift {

static_assert(std::endian::native == std::endian::little, "guest memory is read with host loads");

class GuestMemory {
 public:
  GuestMemory() = default;
  // Zero-filled memory of `bytes` bytes. Failing to reserve it is an error text.
  static Result<GuestMemory> create(uint64_t bytes);

  GuestMemory(GuestMemory&& other) noexcept;
  GuestMemory& operator=(GuestMemory&& other) noexcept;

  // Grows or shrinks to `bytes`; bytes past the old length read as zero,
  // also after a shrink and regrow. On failure the memory is unchanged.
  Result<void> resize(uint64_t bytes);
  // Every byte back to zero (pages are returned to the system).
  void clear();

  uint64_t size() const { return size_; }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  std::span<uint8_t> bytes() { return {data_, static_cast<size_t>(size_)}; }
  std::span<const uint8_t> bytes() const { return {data_, static_cast<size_t>(size_)}; }

  // True when [address, address + width) lies inside memory, without wrap-around.
  bool fits(uint64_t address, uint64_t width) const { return address <= size_ && width <= size_ - address; }

 private:
  platform::VirtualMemory region_;  // whole host pages, at least size_ bytes
  uint8_t* data_ = nullptr;         // region_.data(), kept here for the access paths
  uint64_t size_ = 0;
};

namespace detail {
std::unexpected<Error> unsupported_width(unsigned width);
std::unexpected<Error> outside_memory(const char* what, unsigned width, uint64_t address);
}  // namespace detail

// Reads `width` (0 to 8) bytes little-endian, zero-extended.
inline Result<uint64_t> read_guest(const GuestMemory& memory, uint64_t address, unsigned width) {
  if (width > 8) [[unlikely]]
    return detail::unsupported_width(width);
  if (!memory.fits(address, width)) [[unlikely]]
    return detail::outside_memory("read", width, address);
  uint64_t value = 0;
  std::memcpy(&value, memory.data() + address, width);
  return value;
}

// Handler access (no journal): bounds-checked reads and writes with the
// "host ..." texts that a handler returns to stop the run. The views are
// valid until the memory is resized.
Result<std::span<const uint8_t>> guest_read_view(const GuestMemory& memory, uint64_t address, uint64_t length);
Result<std::span<uint8_t>> guest_write_view(GuestMemory& memory, uint64_t address, uint64_t length);
Result<uint32_t> read_guest_word(const GuestMemory& memory, uint64_t address);
Result<uint64_t> read_guest_u64(const GuestMemory& memory, uint64_t address);
Result<void> write_guest_bytes(GuestMemory& memory, uint64_t address, std::span<const uint8_t> bytes);
// The bytes before the first 0 byte, looking at no more than `max_length` bytes.
Result<std::string> read_guest_cstr(const GuestMemory& memory, uint64_t address, uint64_t max_length);
// The same bytes seen in place.
Result<std::string_view> guest_cstr_view(const GuestMemory& memory, uint64_t address, uint64_t max_length);

}  // namespace qv::lift
